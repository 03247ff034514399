// Debian's Boost 1.81 ships Boost.JSON as headers only: its sources are compiled here, once.
#include <boost/json/src.hpp>
