// Debian ships Boost.URL without a compiled library; its sources are built here, once.
#include <boost/url/src.hpp>
