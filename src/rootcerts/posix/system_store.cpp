#include "rootcerts/system_store.h"

#include <openssl/err.h>

namespace corvane::rootcerts {

bool LoadSystemStore(X509_STORE* store) {
  const bool loaded = X509_STORE_set_default_paths(store) == 1;
  ERR_clear_error();  // a missing default file or folder is not a failure
  return loaded;
}

}  // namespace corvane::rootcerts
