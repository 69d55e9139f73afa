// A loopback download store for one archive: the whole file (200) or the
// rest from a "Range: bytes=N-" (206), and the ways a store misbehaves: the
// range ignored, 404, a late head, a body that stalls halfway, a body longer
// than the file, or bytes of the same length that are not the file. Answers
// follow a script whose last entry repeats; every request's "Range" is kept.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_service.hpp"

namespace orvane::fakes {

class FakeDownloadStore {
 public:
  enum class Answer { Serve, IgnoreRange, NotFound, SlowHead, StallBody, OverLong, WrongDigest };

  FakeDownloadStore(boost::asio::any_io_executor executor, std::string archive);

  void script(std::vector<Answer> answers);
  // How long a late head or a stalled body waits.
  void set_pause(std::chrono::milliseconds pause);

  std::string url() const;
  // One entry per request: its "Range" header, none when it had none.
  std::vector<std::optional<std::string>> ranges() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeService service_;
};

}  // namespace orvane::fakes
