// Boost.JSON compiled into the program instead of linked: Debian has no Windows build.
#include <boost/json/src.hpp>
