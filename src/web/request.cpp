#include <boost/beast/core/string.hpp>

#include "web/http.hpp"
#include "web/url.hpp"

namespace pv::web {

std::string_view request::findHeader(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (boost::beast::iequals(n, name)) return v;
  return {};
}

std::string request::query(std::string_view name) const { return queryValue(rawQuery, name); }

bodyRead request::readBody(std::string& into, std::size_t limit) const {
  if (!body) return {};
  std::size_t got = 0;
  while (got < limit) {
    std::size_t before = into.size();
    bodyRead r = body->readSome(into, limit - got);
    got += into.size() - before;
    if (r.st != bodyRead::more) return r;
  }
  return {bodyRead::more, {}};
}

}  // namespace pv::web
