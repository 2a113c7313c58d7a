// SPDX-License-Identifier: Apache-2.0
// Mutex of the platform's OS-services library: a non-recursive lock over a pthread mutex.
// Create returns null when no mutex can be had; Destroy disposes of the object itself.
#pragma once

namespace System {

class Mutex {
 public:
  static Mutex* Create(char const* name);
  void Lock();
  void Unlock();
  void Destroy();

 private:
  friend struct MutexImpl;  // the stand-in's state behind the interface
  Mutex() = default;
  ~Mutex() = default;
};

}  // namespace System
