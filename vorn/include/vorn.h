/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vorn.h: libvorn, the user-space client of the vorn synchronisation-object driver
 * (/dev/vorn_device). Link with -lvorn (pkg-config vorn, or CMake vorn::vorn).
 *
 * A client opens a session with vorn_initialize, works on objects named by 32-bit handles,
 * and closes the session with vorn_uninitialize. An object holds a status: 0 until it is
 * signalled, then the status it was signalled with, for good.
 *
 * Rules shared by every function below (each function's block adds its own):
 *
 * SESSION   Every function but vorn_initialize takes the session first. With a null session,
 *           or one whose impl is null, it returns -1 at once (vorn_get_status: 0) with errno
 *           EINVAL, sends nothing and logs nothing.
 * HANDLES   A handle is nonzero; 0 is rejected (-1) before anything is sent. A handle is
 *           valid in the session that obtained it (vorn_create, vorn_merge, vorn_import) and
 *           is the caller's to end with vorn_release; closing the session ends the handles
 *           it still holds.
 * RECORDS   Parameter records are read only during the call; the library keeps no pointer
 *           into them. Outputs are written through the caller's pointers on success only.
 * RESULTS   0 (or the documented value) on success. -1 when the library refuses the call
 *           itself (a null record or required pointer, handle 0, no memory, no free callback
 *           slot) or when the driver refuses a command whose failure is reported as -1.
 *           Where a block says "the driver's result", the driver's own negative (or
 *           nonzero) answer is returned unchanged; on Linux that is -1.
 * ERRORS    Every -1 (or null) sets errno. A refusal by the library itself, before any
 *           command: EINVAL (a null session, record or required pointer, handle 0), ENOMEM
 *           (no memory), and those a block names. After a command the driver refused, errno
 *           is the driver's reason: ENOENT (handle unknown, released or of another
 *           session), EINVAL (a malformed command or value), EALREADY (object already
 *           signalled), EPERM (client not registered), EFAULT (bad address), E2BIG (too many
 *           handles).
 * LOGGING   Every failure is logged where it is found, through the platform's log
 *           ("[ERROR]" and "[ WARN]" lines on stderr with the platform stand-in). What is
 *           written is chosen per level by the masks in System::g_logInfo (bit 0x2 the
 *           "[CORE   ]" group, 0x8 "[IMPL   ]"; levels 1 ERROR, 2 WARN, 5 VERB), which the
 *           platform shipped here sets from PLATFORM_LOG_MASKS at start-up, e.g. "1=0xa,2=0"
 *           for errors only. System::Log::SetSink (<system/log.h>) routes each whole line to
 *           the application instead of stderr. See vorn(7).
 * THREADS   Any number of threads may call any function on one session at once.
 *           vorn_uninitialize must not overlap any other use of its session, and the session
 *           must not be used after it. vorn_wait blocks its caller only.
 * CALLBACKS Asynchronous waits end in callbacks on the session's job threads, never on the
 *           caller's thread or the poll thread, with no library lock held (see
 *           vorn_async_wait). A callback must return normally: an exception leaving it ends
 *           the process (std::terminate); pthread_exit in it ends a job thread and leaks the
 *           wait's record, after which later callbacks and vorn_uninitialize of the session
 *           may never complete; longjmp out of it jumps across threads, which is undefined.
 * PROCESSES A session belongs to the process that opened it and does not survive fork(): in
 *           a child, every call on an inherited session fails with -1 and errno ECHILD and
 *           leaves the parent's session working. Such a call sends no command, writes
 *           nothing to the session's descriptors and logs one ERROR line; vorn_uninitialize
 *           there closes only the child's copies of the descriptors. A child may open
 *           sessions of its own.
 * SIGNALS   The library's threads block every asynchronous signal (all but SIGSEGV, SIGBUS,
 *           SIGFPE, SIGILL, SIGTRAP and SIGABRT), so process-directed signals are delivered
 *           to the application's own threads; the caller's signal mask is left as it was.
 *           A child that fork() makes in a callback starts with the signal mask of the
 *           thread that opened the session, so a program it execs gets the application's
 *           signals. posix_spawn(), system() and popen() run no fork handlers: from a
 *           callback, give posix_spawn the mask with posix_spawnattr_setsigmask.
 *           No function here is async-signal-safe: none may be called from a signal handler.
 * FILES     The library's descriptors (the device and a wake-up pipe per session) are never
 *           0, 1 or 2, even when the process has closed stdin, stdout or stderr, and are
 *           close-on-exec.
 */
#ifndef VORN_H_
#define VORN_H_

#include <stdint.h>

#include "vorn_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VORN_API __attribute__((visibility("default")))
/* Keeps -pedantic quiet about the unnamed union below: C11 and C++ have them, C99 only as
 * an extension. */
#define VORN_EXTENSION __extension__
#else
#define VORN_API
#define VORN_EXTENSION
#endif

/*
 * Object statuses. Any value may be signalled; these are the ones the library gives a
 * meaning to. Every value from VORN_SIGNAL_CUSTOM_MIN (65) upward is a client's own status,
 * returned unchanged by vorn_wait and handed unchanged to callbacks.
 */
#ifdef __cplusplus
enum vorn_signal_status : int32_t {
#else
enum vorn_signal_status {
#endif
  VORN_SIGNAL_SUCCESS = 2,
  VORN_SIGNAL_CANCELLED = 4,
  VORN_SIGNAL_CUSTOM_MIN = 65
};
typedef enum vorn_signal_status vorn_signal_status;

/* What vorn_wait returns, and a callback receives as its status, when the time-out passed
 * first: the negated Linux ETIMEDOUT. */
#define VORN_WAIT_TIMED_OUT (-110)

/* The vorn_wait time-out that never passes (any value from 2^43 milliseconds up does). Not for
 * vorn_async_wait, where 0 means no time-out. */
#define VORN_WAIT_FOREVER (~0UL)

/*
 * Callback of an asynchronous wait: the handle, the status and the client's userdata.
 * status: the object's status (VORN_SIGNAL_SUCCESS or a custom one), VORN_WAIT_TIMED_OUT
 * when the wait's time-out passed, or VORN_SIGNAL_CANCELLED when the wait was cancelled.
 */
typedef void (*vorn_callback_fn)(uint32_t h_vorn, int32_t status, void* userdata);

struct VornImplCtrl;

typedef struct vorn_session {
  uint64_t reserved;         /* never read or written by the library */
  struct VornImplCtrl* impl; /* the session's core object; the library's own */
} vorn_session;

typedef struct vorn_initialization_params {
  const char* name; /* client name, may be null; at most 63 bytes are sent */
  int32_t id;       /* client id: only 0 is accepted */
  uint32_t flags;   /* passed to the driver unchanged */
} vorn_initialization_params;

typedef struct vorn_create_params {
  const char* name; /* object name, may be null (empty); at most 63 bytes are used */
  uint32_t* h_vorn; /* required; receives the new handle */
  uint64_t reserved;
  uint32_t flags; /* passed to the driver unchanged */
} vorn_create_params;

typedef struct vorn_merge_params {
  uint32_t* h_vorns;    /* required; num_objs handles to merge */
  uint32_t flags;       /* passed to the driver unchanged */
  uint32_t num_objs;    /* not checked against the array: it must hold that many */
  uint32_t* new_h_vorn; /* required; receives the merged handle */
} vorn_merge_params;

typedef struct vorn_callback_params {
  uint32_t h_vorn;                 /* object to wait on; nonzero */
  vorn_callback_fn cb_func;        /* required */
  void* userdata;                  /* handed to the callback; null means no callback runs */
  vorn_callback_fn cancel_cb_func; /* required by vorn_cancel_async_wait only */
  uint64_t timeout;                /* milliseconds; 0 waits for ever (unlike vorn_wait) */
} vorn_callback_params;

enum { VORN_IMPORT_INDV = 1, VORN_IMPORT_ARR = 2 };

typedef struct vorn_import_element {
  uint32_t* new_h_vorn; /* required; receives the new handle */
  uint32_t flags;       /* passed to the driver; bit 0x4, else 0x8, also sets the import type */
  uint32_t* fence;      /* required; the fence value naming the object (see vorn_import) */
} vorn_import_element;

typedef struct vorn_import_array {
  vorn_import_element* list; /* required; num_objs elements */
  uint32_t num_objs;         /* not checked against the array: it must hold that many */
} vorn_import_array;

typedef struct vorn_import_params {
  uint32_t type; /* VORN_IMPORT_INDV (then indv is read) or VORN_IMPORT_ARR (then arr) */
  VORN_EXTENSION union {
    vorn_import_element indv;
    vorn_import_array arr;
  };
} vorn_import_params;

/*
 * vorn_initialize: opens a session with the driver: opens the device, registers the client
 * (params->name, params->flags), starts the session's poll thread and its three job threads.
 * RETURN VALUE  The session, or null: params null, params->id not 0, no device node, the
 *               driver refused the client, no memory, or a thread could not be started.
 *               Everything done before the failure is undone.
 * ERRORS        After a failed open errno is open(2)'s, ENOENT when there is no device.
 *               EINVAL: params null or params->id not 0. ENOMEM: no memory. EAGAIN: a
 *               thread could not be started. Otherwise the driver's reason.
 */
VORN_API vorn_session* vorn_initialize(vorn_initialization_params* params);

/*
 * vorn_uninitialize: closes a session: stops its poll thread and job threads, closes its
 * descriptors (which ends, in the driver, every handle and armed wait the session still
 * holds) and frees it. Waits still armed end without a callback.
 * RETURN VALUE  0 when everything closed cleanly. -1 when a step failed: the session is
 *               consumed all the same and the pointer must not be used again. If the poll
 *               thread could not be told to stop, everything it and the callbacks it feeds
 *               may still use (the session with its descriptors, callback table and job
 *               threads) is kept, deliberately leaked, and an ERROR line says so; callbacks of
 *               waits still armed may then still run.
 *               Called from one of the session's own callbacks it returns -1 at once and
 *               changes nothing; close the session from another thread (a callback may close
 *               another session). -1 with errno ECHILD in a forked child (see PROCESSES).
 *               -1 for a null session.
 * ERRORS        EINVAL: a null session or core. EDEADLK: called from its own callback.
 */
VORN_API int32_t vorn_uninitialize(vorn_session* session);

/*
 * vorn_create: creates an object with status 0 and writes its handle to *params->h_vorn.
 * RETURN VALUE  0, or -1: params or params->h_vorn null, or the driver refused.
 */
VORN_API int32_t vorn_create(vorn_session* session, vorn_create_params* params);

/*
 * vorn_get_status: the object's status without waiting.
 * RETURN VALUE  0 (not signalled) or the status it was signalled with; -1 for handle 0;
 *               the driver's negative result when it refused (e.g. unknown handle).
 *               0, not -1, for a null session.
 */
VORN_API int32_t vorn_get_status(vorn_session* session, uint32_t h_vorn);

/*
 * vorn_release: ends the session's handle. The object lives on while other handles, waits
 * or descriptors of it remain.
 * RETURN VALUE  0; -1 for handle 0; the driver's nonzero result when it refused.
 */
VORN_API int32_t vorn_release(vorn_session* session, uint32_t h_vorn);

/*
 * vorn_signal: signals the object with status, which is not checked: VORN_SIGNAL_SUCCESS,
 * VORN_SIGNAL_CANCELLED or a custom status; the driver refuses 0. Wakes every vorn_wait on
 * the object and completes its asynchronous waits. An object is signalled once: a second
 * signal fails (EALREADY) and leaves the first status.
 * RETURN VALUE  0; -1 for handle 0; the driver's nonzero result when it refused.
 */
VORN_API int32_t vorn_signal(vorn_session* session, uint32_t h_vorn, vorn_signal_status status);

/*
 * vorn_wait: blocks until the object is signalled or timeout milliseconds have passed.
 * timeout 0 does not block: it returns the status, or VORN_WAIT_TIMED_OUT at once (for
 * vorn_async_wait, 0 means no time-out). VORN_WAIT_FOREVER waits without a time-out.
 * RETURN VALUE  The status the object was signalled with (VORN_SIGNAL_SUCCESS,
 *               VORN_SIGNAL_CANCELLED, or a custom status); VORN_WAIT_TIMED_OUT (-110) when
 *               the time-out passed first; -1 for handle 0; the driver's negative result
 *               when it refused. A time-out is logged as a WARN and an ERROR line.
 *               vorn_signal accepts any nonzero status, but vorn_wait reports 1, 3, 5 to 64
 *               and every negative status but -110 as -1 (logged as an ERROR line): read such
 *               a status with vorn_get_status or in a callback. An object signalled with -110
 *               cannot be told from a time-out.
 * ERRORS        EPROTO with -1: signalled with a status this result cannot carry (1, 3, 5
 *               to 64, negative); vorn_get_status reads it.
 *               EINTR: on the kernel driver a signal delivered to the waiting thread ends the
 *               wait with -1, whatever its handler's SA_RESTART; wait again with the time
 *               left. The driver model's waits are not interrupted.
 */
VORN_API int32_t vorn_wait(vorn_session* session, uint32_t h_vorn, unsigned long timeout);

/*
 * vorn_merge: creates an object that is signalled once all num_objs objects in
 * params->h_vorns are, and writes its handle to *params->new_h_vorn. The handles are
 * copied during the call.
 * RETURN VALUE  0, or -1: params, params->h_vorns or params->new_h_vorn null, no memory
 *               for the copy, or the driver refused (e.g. num_objs 0, an unknown handle).
 */
VORN_API int32_t vorn_merge(vorn_session* session, vorn_merge_params* params);

/*
 * vorn_get_fd: a new file descriptor that polls readable (POLLIN) once the object is
 * signalled, and stays so. The descriptor is the caller's to close; it keeps the object
 * alive until then.
 * RETURN VALUE  The descriptor (0 or more); -1 for handle 0; the driver's negative result
 *               when it refused.
 */
VORN_API int32_t vorn_get_fd(vorn_session* session, uint32_t h_vorn);

/*
 * vorn_async_wait: arms an asynchronous wait on params->h_vorn. When the object is signalled
 * (at once if it already is), or params->timeout milliseconds pass first (0: no time-out),
 * params->cb_func(h_vorn, status, params->userdata) runs once on one of the session's job
 * threads. The wait is known by (h_vorn, cb_func, userdata); the same triple may be armed
 * more than once. Up to 256 waits may be armed per session.
 * CALLBACKS     A callback may run before vorn_async_wait has returned. It runs with no
 *               library lock held and may call any function of the library, including
 *               vorn_async_wait and vorn_cancel_async_wait on its own session, but not
 *               vorn_uninitialize of its own session. With a null userdata the wait is accepted
 *               but no callback runs, neither on completion nor on cancellation.
 * RETURN VALUE  0 when the wait is armed; -1: params null, h_vorn 0, cb_func null, all 256
 *               slots in use, or no memory; the driver's nonzero result when it refused
 *               the wait (e.g. unknown handle). A refused wait runs no callback.
 * ERRORS        ENOSPC: all 256 slots in use.
 */
VORN_API int32_t vorn_async_wait(vorn_session* session, vorn_callback_params* params);

/*
 * vorn_cancel_async_wait: withdraws the armed wait known by (params->h_vorn,
 * params->cb_func, params->userdata), the lowest-numbered slot when several match;
 * params->timeout and the wait's own cancel callback are not read. On success
 * params->cancel_cb_func(h_vorn, VORN_SIGNAL_CANCELLED, userdata) runs once on a job thread,
 * possibly after this function has returned, and the wait's cb_func does not run. If the
 * wait completed while it was being cancelled, its cb_func runs with the object's status
 * instead and the cancel callback does not run; 0 is returned all the same. Every wait ends
 * in at most one callback.
 * RETURN VALUE  0 when the driver withdrew the wait (or its completion won the race); -1:
 *               params null, h_vorn 0, cb_func or cancel_cb_func null, no armed wait
 *               matches (for instance one that has already completed), or the driver
 *               refused the withdrawal, in which case the wait stays armed.
 * ERRORS        ENOENT: no armed wait matches (or the driver's: it has just completed).
 *               ESHUTDOWN: called (from a callback) once vorn_uninitialize of the session has
 *               begun; nothing is withdrawn and the wait ends with the session, without a
 *               callback. A cancel from a callback that meets the close's start returns 0
 *               and runs the cancel callback at once on the calling job thread.
 */
VORN_API int32_t vorn_cancel_async_wait(vorn_session* session, vorn_callback_params* params);

/*
 * vorn_import: gives the session new handles for objects named by fence values, one
 * (VORN_IMPORT_INDV: params->indv) or an array in one command (VORN_IMPORT_ARR: params->arr,
 * all or nothing). Each new handle is written to its element's new_h_vorn and is the
 * session's own: release it with vorn_release; the original handle stays valid.
 * A fence value is a live handle of any session (on the kernel driver, of any process),
 * usually passed from its owner to the importer by the application. Handles are names, not
 * secrets: whoever reaches the device and learns a live handle can import the object and
 * then signal it, release its own handle of it or wait on it. The driver's device access
 * (its node's group and mode) is what bounds who may do so.
 * RETURN VALUE  0, or -1: params null, type neither 1 nor 2, a null list, fence or
 *               new_h_vorn (then nothing is sent), no memory, or the driver refused (e.g.
 *               an unknown fence); after a failure no handle is written.
 */
VORN_API int32_t vorn_import(vorn_session* session, vorn_import_params* params);

/* The text a session writes to its own wake-up pipe to stop its poll thread ("EXIT"). Both
 * ends read it when used; a client has no reason to change it. */
VORN_API extern const char* pExitThreadCmd;

#ifdef __cplusplus
}

/* C++: a custom status is accepted as a plain integer, vorn_signal(s, h, 70). */
inline int32_t vorn_signal(vorn_session* session, uint32_t h_vorn, int32_t status) {
  return vorn_signal(session, h_vorn, static_cast<vorn_signal_status>(status));
}
#endif

#endif /* VORN_H_ */
