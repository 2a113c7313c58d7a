// SPDX-License-Identifier: Apache-2.0
// Helpers of the import tests: caller records for one vorn_import call, a fixture with a fresh
// session and clean controls, and readers of the little-endian wire bytes the model traced.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vorn.h"
#include "vorn_test_support.h"
#include "vornimpl/vorn_impl.h"

namespace vorn_import_test {

// Preset in every caller handle slot, so that any write by the library shows.
inline constexpr uint32_t kUnwritten = 0xDEADBEEF;

// The caller's records of one import: fences, handle slots and elements, kept alive and in
// place for the call. Not copyable: the elements point into it.
class ImportCall {
 public:
  ImportCall() = default;
  ImportCall(const ImportCall&) = delete;
  ImportCall& operator=(const ImportCall&) = delete;

  // One object named by `fence`.
  vorn_import_params* One(uint32_t fence, uint32_t flags) {
    Build({fence}, {flags});
    params_.type = VORN_IMPORT_INDV;
    params_.indv = elements_[0];
    return &params_;
  }

  // An array, element i named by fences[i] with flags[i].
  vorn_import_params* Array(const std::vector<uint32_t>& fences,
                            const std::vector<uint32_t>& flags) {
    Build(fences, flags);
    params_.type = VORN_IMPORT_ARR;
    params_.arr.list = elements_.data();
    params_.arr.num_objs = static_cast<uint32_t>(elements_.size());
    return &params_;
  }

  vorn_import_params& params() { return params_; }
  vorn_import_element& element(size_t i) { return elements_.at(i); }
  const std::vector<uint32_t>& handles() const { return handles_; }

 private:
  void Build(const std::vector<uint32_t>& fences, const std::vector<uint32_t>& flags) {
    fences_ = fences;
    handles_.assign(fences.size(), kUnwritten);
    elements_.resize(fences.size());
    for (size_t i = 0; i < fences.size(); ++i) {
      elements_[i] = vorn_import_element{&handles_[i], flags.at(i), &fences_[i]};
    }
  }

  std::vector<uint32_t> fences_;
  std::vector<uint32_t> handles_;
  std::vector<vorn_import_element> elements_;
  vorn_import_params params_{};
};

using vorn_test::ControlsReset;
using vorn_test::Le32;
using vorn_test::Trace;
using vorn_test::U32;
using vorn_test::U64;

// A fresh session on clean controls.
class ImportTest : public ::testing::Test {
 protected:
  vorn_session* session() const { return session_.get(); }
  VornOS* os() const { return session_.impl()->pOS; }

 private:
  ControlsReset reset_;  // before the session: the session is made on clean controls
  vorn_test::Session session_;
};

// Array bytes that put handles[i] into entry i's new_h_vorn when written from entry 0's
// new_h_vorn on (Script arrayOffset 8); the other bytes they cover become zero.
inline std::vector<uint8_t> EntryHandles(const std::vector<uint32_t>& handles) {
  std::vector<uint8_t> bytes;
  for (uint32_t handle : handles) {
    if (!bytes.empty()) bytes.resize(bytes.size() + 28);
    const std::vector<uint8_t> word = Le32(handle);
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  return bytes;
}

// The eight 32-bit words of an import-one payload or of one array entry at `offset`:
// h_vorn, flags, new_h_vorn, reserved, type, aux (reserved in an entry), id, reserved.
using Words = std::array<uint32_t, 8>;
inline Words WordsAt(const std::vector<uint8_t>& bytes, size_t offset) {
  Words words{};
  for (size_t i = 0; i < words.size(); ++i) words[i] = U32(bytes, offset + 4 * i);
  return words;
}

// A main_info that starts all-zero, as the core builds them.
inline main_info ZeroInfo() {
  main_info info;
  std::memset(&info, 0, sizeof(info));
  return info;
}

}  // namespace vorn_import_test
