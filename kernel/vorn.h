/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Inside the vorn driver.
 *
 * Objects are shared and reference counted; a handle of a client, a registration, a merge
 * that has it as a member and a fence file each hold one reference. An object's status is
 * written once, under the lock of its wait queue, which also guards its list of armed
 * registrations and its list of merges waiting on it. Once the status is written nothing
 * joins those lists, so the signal drains them a batch at a time with interrupts on between.
 *
 * A client is one open file of the device: its handle table (an xarray with its own lock)
 * and, under client->lock, its registrations by cookie (a tree: no cookies can make its
 * lookup linear) and its queue of completion records.
 * Handles are unique across clients because they are taken from the fence table, which maps
 * every live handle of every client to its object so that any client may import it.
 *
 * Lock order: object queue lock, then client->lock, then the client's poll queue lock.
 * Nothing sleeps under any of them.
 */
#ifndef VORN_H
#define VORN_H

#include <linux/atomic.h>
#include <linux/bits.h>
#include <linux/kref.h>
#include <linux/hrtimer.h>
#include <linux/list.h>
#include <linux/llist.h>
#include <linux/rbtree.h>
#include <linux/refcount.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/wait.h>
#include <linux/xarray.h>

#include "include/uapi/linux/vorn.h"

struct seq_file;
struct vorn_merge_link;

struct vorn_object {
	struct kref ref;
	wait_queue_head_t wq;
	s32 status;			/* 0 until signalled; written once */
	struct list_head parents;	/* vorn_merge_link.member_node */
	struct list_head regs;		/* armed vorn_reg.obj_node */
	u32 num_armed;			/* on regs, under the queue lock */
	struct llist_node free_node;
	/* A merge: its members in order and how many have not completed yet. */
	struct vorn_merge_link *links;
	u32 num_links;
	atomic_t pending;
	char name[64];
	u32 flags, type, aux, id;
	u32 debug_id;			/* the driver's own, in traces and debugfs */
};

struct vorn_merge_link {
	struct vorn_object *parent;
	struct vorn_object *member;	/* holds a reference */
	struct list_head member_node;
	struct list_head todo;
};

struct vorn_client {
	struct kref ref;		/* the file and each registration */
	u32 debug_id;
	struct list_head node;		/* vorn_clients, under vorn_clients_lock */
	struct xarray handles;
	atomic_t num_handles;
	spinlock_t lock;		/* registrations, records, name */
	bool initialized;		/* under lock */
	char name[64];
	u32 flags;
	struct rb_root armed;		/* by cookie, under lock */
	u32 num_regs;			/* armed and queued, under lock */
	struct list_head records;	/* completed registrations, under lock */
	wait_queue_head_t pollwq;
};

/*
 * One asynchronous wait. It is ended exactly once, by whoever first sets `done` under the
 * client's lock: the object's completion, the time-out, a deregister or the file's release.
 * References: one while armed or queued, one while the timer is pending or running.
 */
struct vorn_reg {
	refcount_t ref;
	struct list_head obj_node;	/* on the object's regs while armed */
	struct rb_node armed_node;
	struct list_head record_node;
	struct hrtimer timer;		/* the time-out, if any */
	struct vorn_client *client;	/* holds a reference */
	struct vorn_object *obj;	/* holds a reference */
	bool done;
	struct vorn_record record;
};

/* Live counts of everything the driver allocates, shown in debugfs. */
struct vorn_counters {
	atomic_t objects;
	atomic_t clients;
	atomic_t handles;
	atomic_t registrations;
	atomic_t fence_files;
	atomic_t merge_links;
	atomic_t timers;		/* registration time-outs pending */
};

extern struct vorn_counters vorn_counters;
extern struct xarray vorn_fences;

/* Time-outs from 2^43 ms (278 years) on never expire; shorter ones fit in a ktime. */
#define VORN_FOREVER_MS BIT_ULL(43)

/* Entries handled per hold of a lock with interrupts off. */
#define VORN_BATCH 64

/* Bounds on what user space may make the driver hold. */
#define VORN_MAX_OBJECTS BIT(18)
#define VORN_MAX_MERGE_LINKS BIT(21)
#define VORN_MAX_CLIENT_HANDLES BIT(20)
#define VORN_MAX_CLIENT_REGS 65536
#define VORN_MAX_REGISTRATIONS BIT(18)

/* vorn_object.c */
struct vorn_object *vorn_object_new(void);
struct vorn_object *vorn_merge_new(struct vorn_object **members, u32 count);
void vorn_object_get(struct vorn_object *obj);
void vorn_object_put(struct vorn_object *obj);
int vorn_object_signal(struct vorn_object *obj, s32 status);
s32 vorn_object_status(struct vorn_object *obj);
int vorn_object_wait(struct vorn_object *obj, u64 timeout_ms, s32 *result);
int vorn_fence_install(struct vorn_object *obj, int *fd, struct file **file);
void vorn_object_flush(void);
int vorn_objects_init(void);
void vorn_objects_exit(void);

void vorn_objects_show(struct seq_file *m);
void vorn_seq_name(struct seq_file *m, const char *name);

/* vorn_client.c */
struct vorn_client *vorn_client_new(void);
void vorn_client_close(struct vorn_client *client);
int vorn_handle_new(struct vorn_client *client, struct vorn_object *obj, u32 *h);
struct vorn_object *vorn_handle_find(struct vorn_client *client, u32 h);
struct vorn_object *vorn_fence_find(u32 h);
int vorn_handle_release(struct vorn_client *client, u32 h);
void vorn_reg_fire(struct vorn_reg *reg, s32 status);
int vorn_reg_arm(struct vorn_client *client, const struct vorn_callback *cb);
int vorn_reg_disarm(struct vorn_client *client, u32 h, u64 cookie);
bool vorn_records_pending(struct vorn_client *client);
ssize_t vorn_records_read(struct vorn_client *client, char __user *buf);
void vorn_clients_show(struct seq_file *m);

/* vorn_cmd.c */
long vorn_ioctl_envelope(struct vorn_client *client, struct vorn_envelope __user *uenv);

#endif /* VORN_H */
