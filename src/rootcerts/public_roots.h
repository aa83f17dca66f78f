#pragma once
// The compiled-in public root set: Mozilla's roots as published in a Debian ca-certificates
// release, with the distrust-after dates Mozilla set on some of them (data/README.md).

#include <string>
#include <vector>

namespace corvane::rootcerts {

struct PublicRoot {
  std::string DER;            // empty when the compiled-in text could not be decoded
  std::string DistrustAfter;  // RFC 3339; empty when the root has no such date
};

// The set in its published order, decoded on first use.
const std::vector<PublicRoot>& PublicRoots();

// Lower-case hex SHA-256 of der: the key of the distrust-after table.
std::string Fingerprint(const std::string& der);

}  // namespace corvane::rootcerts
