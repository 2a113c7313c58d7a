// SPDX-License-Identifier: Apache-2.0
#include "registration.h"

#include "client.h"
#include "object.h"

namespace vorn_model {

// Ends an asynchronous wait. Complete and Cancel race through Claim(), and the loser returns false
// having changed nothing. The winner detaches from the timer and the object first, and only then
// does Complete deliver a record.
Registration::Registration(Ref<Client> client, std::shared_ptr<Object> object, uint32_t handle,
                           uint64_t cookie, uint64_t userdata, uint64_t timeout)
    : client_(std::move(client)),
      object_(std::move(object)),
      handle_(handle),
      cookie_(cookie),
      userdata_(userdata),
      timeout_(timeout) {}

Registration::~Registration() = default;

bool Registration::Complete(int32_t status) {
  if (!Claim()) return false;
  Detach();
  wire::CompletionRecord record{};
  record.h_vorn = handle_;
  record.status = static_cast<uint32_t>(status);
  record.cookie = cookie_;
  record.userdata = userdata_;
  record.timeout = timeout_;
  client_->Deliver(*this, record);
  return true;
}

bool Registration::Cancel() {
  if (!Claim()) return false;
  Detach();
  return true;
}

void Registration::Detach() {
  // Finds nothing to erase when the time-out itself led here, since Timer::Run() cleared timed
  // beforehand.
  client_->timer().Disarm(*this);
  object_->Disarm(this);
}

}  // namespace vorn_model
