/*
 * Reads the file in binary mode by streaming its buffer into a string, so line endings stay
 * unchanged; a file that cannot be opened yields an empty string.
 */
#include "testing/files_and_waits.h"

#include <fstream>
#include <sstream>

namespace corvane::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace corvane::testing
