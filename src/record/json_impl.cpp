// Boost.JSON is used header-only: its implementation is compiled here, once,
// in the lowest library that reads JSON (the record's lines); web's JSON
// reader links it from here.
#include <boost/json/src.hpp>
