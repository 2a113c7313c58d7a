// SPDX-License-Identifier: Apache-2.0
// Time-outs of armed registrations. One thread, started by the first Arm(), sleeps until the
// earliest deadline and completes the registrations whose time-outs passed with -110. The
// thread is detached and its state is never destroyed, so it never holds up process exit.
#pragma once

#include <chrono>
#include <memory>

namespace vorn_model {

class Registration;

namespace timer {

void Arm(const std::shared_ptr<Registration>& reg, std::chrono::milliseconds timeout);
void Disarm(Registration& reg);

}  // namespace timer
}  // namespace vorn_model
