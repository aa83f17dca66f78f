// Boost.JSON and Boost.URL compiled into the program from their header-only sources: the
// Windows build has no compiled Boost libraries.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
