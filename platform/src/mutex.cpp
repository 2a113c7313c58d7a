// SPDX-License-Identifier: Apache-2.0
#include "system/mutex.h"

#include <pthread.h>

#include <new>

#include "internal/test_hooks.h"
#include "system/os.h"

namespace System {

// Keeps the pthread mutex in a derived heap object: Create hands it out as its Mutex base, and the
// other methods cast back to reach the lock. They therefore work only on pointers that Create
// returned.
struct MutexImpl : Mutex {
  pthread_mutex_t lock;
  char name[64];  // for debugging only
};

Mutex* Mutex::Create(char const* name) {
  if (platform_internal::g_failMutexCreate.Take() != 0) return nullptr;
  MutexImpl* impl = new (std::nothrow) MutexImpl;
  if (impl == nullptr) return nullptr;
  if (pthread_mutex_init(&impl->lock, nullptr) != 0) {
    delete impl;
    return nullptr;
  }
  OS::StrLCpy(impl->name, name != nullptr ? name : "", sizeof impl->name);
  return impl;
}

void Mutex::Lock() {
  pthread_mutex_lock(&static_cast<MutexImpl*>(this)->lock);
}

void Mutex::Unlock() {
  pthread_mutex_unlock(&static_cast<MutexImpl*>(this)->lock);
}

void Mutex::Destroy() {
  MutexImpl* impl = static_cast<MutexImpl*>(this);
  // No thread may hold the mutex here, and the pointer is dead afterwards.
  pthread_mutex_destroy(&impl->lock);
  delete impl;
}

}  // namespace System
