#pragma once
// The process's trust pools.
//
// Pool: the operating system's store plus the compiled-in public roots, built once per
// process on first use and never changed afterwards. GetCACertPoolWithSystemCAs: an
// independent copy of it plus the compiled-in jump-proxy CA, also built once; every
// jump-proxy connection and REST call trusts it. Both may be called from any thread.

#include <memory>
#include <string_view>

#include "core/error.h"
#include "rootcerts/public_roots.h"
#include "rootcerts/trust_pool.h"

namespace corvane::rootcerts {

const TrustPool& Pool();
// Pool() for holders that keep a shared pointer (an HTTP client's options, say).
std::shared_ptr<const TrustPool> SharedPool();

// The system store plus every root of roots that parses, with its distrust-after date when
// it has one. A root whose certificate or date does not parse is left out.
TrustPool NewProcessPool(const std::vector<PublicRoot>& roots);

Result<std::shared_ptr<const TrustPool>> GetCACertPoolWithSystemCAs();

// A copy of base plus the CA certificate of the first PEM block of caPEM.
Result<std::shared_ptr<const TrustPool>> NewJumpProxyPool(const TrustPool& base, std::string_view caPEM);

// The certificate of the first PEM block of pem. Errors: "failed to parse embedded CA
// certificate PEM" (no block), "failed to parse embedded CA certificate: <cause>".
Result<X509Ptr> ParseCACertificatePEM(std::string_view pem);

}  // namespace corvane::rootcerts
