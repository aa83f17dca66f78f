/*
 * Builds and queries a table of drive letters mapped to native directory roots. Parse splits text
 * such as "C=/,D=/srv/data" into entries, upper-casing letters and refusing a letter given twice,
 * then hands them to New. New checks each letter and each absolute root, and resolves every root
 * once. ToNative appends the rest of a drive path to its letter's root, and ToDrivePath goes the
 * other way by picking the deepest root that holds a native path.
 */
#include "fileserver/drive_table.h"

#include <filesystem>
#include <system_error>

#include "core/format.h"

namespace corvane::fileserver {

namespace {

std::string trimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

// The root as the file system resolves it, or its lexical form when it does not exist
// (yet): paths below it then fail in the file system, not in the mapping.
std::string resolvedRoot(const std::string& root) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(root, ec);
  if (ec) resolved = std::filesystem::path(root).lexically_normal();
  std::string text = resolved.generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

Result<std::shared_ptr<const RootedDriveTable>> RootedDriveTable::New(const std::map<char, std::string>& roots) {
  // An empty table could map no drive path at all, so it is refused here; this includes text that
  // Parse found to hold only empty entries.
  if (roots.empty()) return Error::New("drive table is empty");
  std::map<char, std::string> resolved;
  for (const auto& [letter, root] : roots) {
    // New does not fold case: a lower-case letter fails here, and only Parse upper-cases its
    // letters.
    if (letter < 'A' || letter > 'Z') return Errorf("drive letter {} is not an upper-case letter", letter);
    if (root.empty() || root.front() != '/')
      return Errorf("root of drive {}: is not an absolute path: {}", letter, root);
    resolved[letter] = resolvedRoot(root);
  }
  return std::shared_ptr<const RootedDriveTable>(new RootedDriveTable(std::move(resolved)));
}

Result<std::shared_ptr<const RootedDriveTable>> RootedDriveTable::Parse(std::string_view text) {
  std::map<char, std::string> roots;
  std::size_t pos = 0;
  // The loop runs while pos is at most text.size(), so the entry after the last comma is read too.
  // In "C=/,D=/x", the second pass reads "D=/x" and sets pos to size()+1, which ends the loop.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string entry = trimSpaces(text.substr(pos, comma - pos));
    pos = comma + 1;
    // Entries left empty by ",,", a trailing comma or blank text are skipped.
    if (entry.empty()) continue;
    const std::size_t equals = entry.find('=');
    const std::string letterText = trimSpaces(std::string_view(entry).substr(0, equals));
    // With no '=', substr(0, npos) gave the whole entry, so npos is tested here. "CD=/x" fails on
    // its two-letter text and "C/x" fails for having no '='.
    if (equals == std::string::npos || letterText.size() != 1) return Errorf("invalid drive entry {}", Quote(entry));
    char letter = letterText[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (roots.count(letter) != 0) return Errorf("drive {}: is given twice", letter);
    roots[letter] = trimSpaces(std::string_view(entry).substr(equals + 1));
  }
  return New(roots);
}

Result<std::string> RootedDriveTable::ToNative(std::string_view drivePath) const {
  // Three characters ("C:/") are the shortest drive path; shorter text, or a letter with no root,
  // takes the error below.
  const auto it = drivePath.size() >= 3 ? roots_.find(drivePath[0]) : roots_.end();
  if (it == roots_.end()) return Errorf("drive {}: is not available", drivePath.substr(0, 1));
  const std::string_view rest = drivePath.substr(2);  // "/x/y" or "/"
  // A drive root maps to the root itself, for example "/srv/data" rather than "/srv/data/".
  if (rest == "/") return it->second;
  // Roots have no trailing slash, so "D:/x" under "/srv/data" becomes "/srv/data/x". Under root
  // "/", the rest is already the native path ("C:/x" becomes "/x").
  return it->second == "/" ? std::string(rest) : it->second + std::string(rest);
}

Result<std::string> RootedDriveTable::ToDrivePath(std::string_view nativePath) const {
  // The deepest root that holds the path names its drive.
  const std::pair<const char, std::string>* best = nullptr;
  for (const auto& entry : roots_) {
    const std::string& root = entry.second;
    // The path must equal the root or continue with '/' after it, so "/srv/database" is not under
    // "/srv/data". The comparison is strict, so when two letters share a root, the first letter in
    // map order wins.
    const bool holds = root == "/"
                           ? nativePath.starts_with('/')
                           : nativePath == root || (nativePath.starts_with(root) && nativePath.size() > root.size() &&
                                                    nativePath[root.size()] == '/');
    if (holds && (best == nullptr || root.size() > best->second.size())) best = &entry;
  }
  if (best == nullptr) return Error::New("path resolves outside every drive");
  // Under root "/" the whole path is kept. Otherwise the root is cut off, and the root itself
  // leaves an empty rest that becomes "/", so "/srv/data" gives "D:/".
  std::string_view rest = nativePath.substr(best->second == "/" ? 0 : best->second.size());
  if (rest.empty()) rest = "/";
  return std::string(1, best->first) + ":" + std::string(rest);
}

std::vector<DriveInfo> RootedDriveTable::Drives() const {
  std::vector<DriveInfo> drives;
  for (const auto& [letter, root] : roots_) {
    drives.push_back(DriveInfo{std::string(1, letter), std::string(1, letter) + ":/", "", "fixed"});
  }
  return drives;
}

}  // namespace corvane::fileserver
