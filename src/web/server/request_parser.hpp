// Parses one request from a connection's read buffer into the connection's
// reused request record: the header block within its limits (a block that is
// too long or has too many lines is refused as soon as that shows, not once
// all of it has arrived), then the body, piece by piece, only as far as the
// handler reads it. Knows Beast's parser and nothing of sockets: the
// connection's session feeds it what it has read.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>

#include "web/http.hpp"

namespace pv::web::server {

struct requestParser final : boost::beast::http::basic_parser<true> {
  explicit requestParser(request& r);

  request& req;
  bool head = false, connect = false, expectContinue = false;
  int transferEncodings = 0;
  std::size_t fields = 0;
  int hosts = 0;
  bool plainChunked = true;

  // Go's rule: one Transfer-Encoding, exactly "chunked", or 501.
  bool unsupportedCoding() const { return transferEncodings > 1 || !plainChunked; }

  // Feeds the buffered bytes of the header block, as far as they go: none
  // once the block is complete, need_more while it is not (read more, then
  // feed again), another error when it fails (header_limit: too long, or
  // too many lines for the fields allowed).
  boost::beast::error_code feedHeader(boost::beast::flat_buffer& in);
  // Feeds buffered bytes of the body to the parser, as far as they go, and
  // drops them (a body the handler does not read). An error only when the
  // framing cannot be followed.
  boost::beast::error_code feedBody(boost::beast::flat_buffer& in);
  // The same into `into` instead, at most `max` bytes: one read of the
  // handler's.
  boost::beast::error_code feedBody(boost::beast::flat_buffer& in, std::string& into,
                                    std::size_t max);

 private:
  void on_request_impl(boost::beast::http::verb v, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view b, boost::beast::error_code&) override {
    return take(b);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b,
                                 boost::beast::error_code&) override {
    return take(b);
  }
  void on_finish_impl(boost::beast::error_code&) override {}
  std::size_t take(boost::beast::string_view b);

  std::string* sink = nullptr;  // null: body bytes are discarded
  std::size_t room = 0;

  // Of the header block so far: the bytes the parser has taken, the line
  // ends among those it has not, and how far those have been looked at.
  std::size_t taken = 0, lines = 0, scanned = 0;
};

}  // namespace pv::web::server
