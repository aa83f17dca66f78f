#pragma once
// What every report carries besides its own data: tags, named contexts and the most recent
// breadcrumbs. A plain value: the client keeps one process-wide scope under its lock and each
// report works on a copy, so per-report tags never leak into other reports.

#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "core/time.h"

namespace corvane::sentry {

struct Breadcrumb {
  Time timestamp;
  std::string category;
  std::string message;
  std::string level;
};

class Scope {
 public:
  // Older breadcrumbs are dropped beyond this many.
  static constexpr size_t kMaxBreadcrumbs = 100;

  using Context = std::map<std::string, std::string>;

  void SetTag(std::string_view key, std::string_view value);
  // True when the tag is set (to any value).
  bool HasTag(std::string_view key) const;
  void SetContext(std::string_view name, Context context);
  void AddBreadcrumb(Breadcrumb crumb);

  const std::map<std::string, std::string, std::less<>>& Tags() const { return tags_; }
  const std::map<std::string, Context, std::less<>>& Contexts() const { return contexts_; }
  const std::deque<Breadcrumb>& Breadcrumbs() const { return breadcrumbs_; }

 private:
  std::map<std::string, std::string, std::less<>> tags_;
  std::map<std::string, Context, std::less<>> contexts_;
  std::deque<Breadcrumb> breadcrumbs_;
};

}  // namespace corvane::sentry
