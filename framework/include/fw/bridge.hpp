#pragma once
// A bridge offers the page a group of operations named "plugin:NAME|OP".

#include <string_view>

#include "fw/call.hpp"

namespace fw {

class bridge {
 public:
  virtual ~bridge() = default;

  virtual std::string_view name() const = 0;

  // Main thread. Takes the call and answers it through inv.reply, at once or later from any
  // thread. Returns false when the bridge has no such operation.
  virtual bool handle(std::string_view op, invocation& inv) = 0;
};

}  // namespace fw
