// CodedFailure: a failure of the database's services (streams, controls) that carries the code
// and the message its caller raises it with ("stream_closed", "stream is closed").
#pragma once

#include <string>

namespace morvel::embedded {

struct CodedFailure {
  std::string code;
  std::string message;
};

}  // namespace morvel::embedded
