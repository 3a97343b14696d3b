// The handler's side of the body channel (a read asked of the I/O thread,
// the body given up) and its reset; the session answers the asks
// (connection.cpp: answerAsk).
#include "web/server/body_channel.hpp"

#include <boost/asio/post.hpp>

#include "web/server/crossing.hpp"

namespace pv::web::server {

bodyRead bodyChannel::read(std::string& into, std::size_t max) {
  auto ask = std::make_shared<bodyAsk>();
  ask->max = max;
  auto r = askIoThread<bodyRead>(io_, closed_, [this, ask](auto done) {
    ask->done = std::move(done);
    asked = ask;
    wake_.cancel();
  });
  if (!r) return {bodyRead::failed, "http: server closed"};
  into += ask->data;
  return std::move(*r);
}

void bodyChannel::giveUp() {
  boost::asio::post(io_, [this] {
    discard = true;
    wake_.cancel();
  });
}

void bodyChannel::answer(bodyRead r) {
  asked->done->set_value(std::move(r));
  asked.reset();
}

void bodyChannel::reset() {
  asked.reset();
  discard = continueSent = false;
  deadline = never;
  std::string().swap(ahead);
  aheadTaken = 0;
}

}  // namespace pv::web::server
