#include <boost/beast/core/string.hpp>

#include "web/http.hpp"
#include "web/url.hpp"

namespace pv::web {

std::string request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (boost::beast::iequals(n, name)) return v;
  return {};
}

std::string request::query(std::string_view name) const { return queryValue(rawQuery, name); }

}  // namespace pv::web
