/* SPDX-License-Identifier: Apache-2.0 */
/*
 * libvorn: user-space client of the vorn synchronisation-object driver.
 *
 * A client opens a session with vorn_initialize and closes it with vorn_uninitialize. Objects
 * are named by nonzero 32-bit handles. Every function but vorn_initialize takes the session
 * first; with a null session it returns -1 (vorn_get_status: 0) and does nothing.
 *
 * Thread safety: any number of threads may call any function on one session at once, except
 * vorn_uninitialize, which must not overlap any other use of that session, and after which the
 * session must not be used. Callbacks run on library-owned job threads with no library lock
 * held; they may call back into the library, vorn_uninitialize excepted.
 */
#ifndef VORN_H_
#define VORN_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif

/* Object statuses. Any value may be signalled; these are the ones the library interprets. */
#ifdef __cplusplus
enum vorn_signal_status : int32_t {
#else
enum vorn_signal_status {
#endif
  VORN_SIGNAL_SUCCESS = 2,
  VORN_SIGNAL_CANCELLED = 4,
  /* Every value from here upward is a client's custom status. */
  VORN_SIGNAL_CUSTOM_MIN = 65
};
typedef enum vorn_signal_status vorn_signal_status;

/* Callback of an asynchronous wait: the handle, the object's status (VORN_SIGNAL_CANCELLED
 * for a cancelled wait) and the client's data. Runs on a library job thread. */
typedef void (*vorn_callback_fn)(uint32_t h_vorn, int32_t status, void* userdata);

struct VornImplCtrl;

typedef struct vorn_session {
  uint64_t reserved;         /* never read or written by the library */
  struct VornImplCtrl* impl; /* the session's core object */
} vorn_session;

typedef struct vorn_initialization_params {
  const char* name; /* client name, may be null; at most 63 characters are sent */
  int32_t id;       /* client id: only 0 is accepted */
  uint32_t flags;   /* passed to the driver unchanged */
} vorn_initialization_params;

typedef struct vorn_create_params {
  const char* name; /* object name, may be null; at most 63 characters are used */
  uint32_t* h_vorn; /* required; receives the new handle on success */
  uint64_t reserved;
  uint32_t flags; /* passed to the driver unchanged */
} vorn_create_params;

typedef struct vorn_merge_params {
  uint32_t* h_vorns; /* required; num_objs handles to merge */
  uint32_t flags;    /* passed to the driver unchanged */
  uint32_t num_objs;
  uint32_t* new_h_vorn; /* required; receives the merged handle on success */
} vorn_merge_params;

typedef struct vorn_callback_params {
  uint32_t h_vorn;                 /* object to wait on; nonzero */
  vorn_callback_fn cb_func;        /* required */
  void* userdata;                  /* handed back to the callback; part of the wait's identity */
  vorn_callback_fn cancel_cb_func; /* required by vorn_cancel_async_wait */
  uint64_t timeout;                /* passed to the driver unchanged; 0 waits forever */
} vorn_callback_params;

enum { VORN_IMPORT_INDV = 1, VORN_IMPORT_ARR = 2 };

typedef struct vorn_import_element {
  uint32_t* new_h_vorn; /* required; receives the new handle on success */
  uint32_t flags;       /* passed to the driver; bit 0x4 or 0x8 also selects the import type */
  uint32_t* fence;      /* required; the fence value naming the object */
} vorn_import_element;

typedef struct vorn_import_params {
  uint32_t type; /* VORN_IMPORT_INDV or VORN_IMPORT_ARR */
  union {
    vorn_import_element indv;
    struct {
      vorn_import_element* list; /* required; num_objs elements */
      uint32_t num_objs;
    } arr;
  };
} vorn_import_params;

/* Opens a session; null on failure. */
VORN_API vorn_session* vorn_initialize(vorn_initialization_params* params);
/* Closes a session: 0, or -1 when some step failed. */
VORN_API int32_t vorn_uninitialize(vorn_session* session);

VORN_API int32_t vorn_create(vorn_session* session, vorn_create_params* params);
/* The object's status (0 or more), or a negative value. */
VORN_API int32_t vorn_get_status(vorn_session* session, uint32_t h_vorn);
VORN_API int32_t vorn_release(vorn_session* session, uint32_t h_vorn);
VORN_API int32_t vorn_signal(vorn_session* session, uint32_t h_vorn, vorn_signal_status status);
/* Blocks until the object is signalled or the time-out ends: the status (2, 4, or 65 and
 * more), -110 on time-out, another negative value on failure. */
VORN_API int32_t vorn_wait(vorn_session* session, uint32_t h_vorn, unsigned long timeout);
VORN_API int32_t vorn_merge(vorn_session* session, vorn_merge_params* params);
/* A descriptor that polls readable once the object is signalled; the caller closes it. */
VORN_API int32_t vorn_get_fd(vorn_session* session, uint32_t h_vorn);

/* Arms an asynchronous wait: 0, -1, or the driver's refusal. */
VORN_API int32_t vorn_async_wait(vorn_session* session, vorn_callback_params* params);
/* Withdraws a wait; its cancel callback then runs with VORN_SIGNAL_CANCELLED. */
VORN_API int32_t vorn_cancel_async_wait(vorn_session* session, vorn_callback_params* params);

VORN_API int32_t vorn_import(vorn_session* session, vorn_import_params* params);

/* The exit command that stops a session's poll thread. */
VORN_API extern const char* pExitThreadCmd;

#ifdef __cplusplus
}
#endif

#endif /* VORN_H_ */
