// SPDX-License-Identifier: GPL-2.0-only
/*
 * Clients: one per open file of the device, with its handles, its registrations and its
 * queue of completion records.
 */
#include <linux/err.h>
#include <linux/math64.h>
#include <linux/mutex.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "vorn.h"
#include "vorn_trace.h"

/* Every live handle of every client; handles are taken from here. */
DEFINE_XARRAY_ALLOC1(vorn_fences);
static u32 vorn_next_handle;

/* Every open client, for the listing; a client leaves at the start of its release. */
static DEFINE_MUTEX(vorn_clients_lock);
static LIST_HEAD(vorn_clients);
static atomic_t vorn_next_client;

struct vorn_client *vorn_client_new(void)
{
	struct vorn_client *c = kzalloc(sizeof(*c), GFP_KERNEL_ACCOUNT);

	if (!c)
		return NULL;
	kref_init(&c->ref);
	xa_init(&c->handles);
	spin_lock_init(&c->lock);
	c->armed = RB_ROOT;
	INIT_LIST_HEAD(&c->records);
	init_waitqueue_head(&c->pollwq);
	c->debug_id = atomic_inc_return(&vorn_next_client);
	atomic_inc(&vorn_counters.clients);
	mutex_lock(&vorn_clients_lock);
	list_add_tail(&c->node, &vorn_clients);
	mutex_unlock(&vorn_clients_lock);
	return c;
}

static void vorn_client_free(struct kref *ref)
{
	kfree(container_of(ref, struct vorn_client, ref));
	atomic_dec(&vorn_counters.clients);
}

static void vorn_client_put(struct vorn_client *c)
{
	kref_put(&c->ref, vorn_client_free);
}

/* Gives `obj` a new handle of the client, which takes a reference of its own. */
int vorn_handle_new(struct vorn_client *c, struct vorn_object *obj, u32 *h)
{
	u32 id;
	int ret;

	if (atomic_inc_return(&c->num_handles) > VORN_MAX_CLIENT_HANDLES) {
		atomic_dec(&c->num_handles);
		return -ENOSPC;
	}
	ret = xa_alloc_cyclic(&vorn_fences, &id, obj, XA_LIMIT(1, U32_MAX),
			      &vorn_next_handle, GFP_KERNEL_ACCOUNT);
	if (ret < 0) {
		atomic_dec(&c->num_handles);
		return ret == -EBUSY ? -ENOSPC : ret;
	}
	vorn_object_get(obj);
	ret = xa_insert(&c->handles, id, obj, GFP_KERNEL_ACCOUNT);
	if (ret) {
		xa_erase(&vorn_fences, id);
		vorn_object_put(obj);
		atomic_dec(&c->num_handles);
		return ret;
	}
	atomic_inc(&vorn_counters.handles);
	*h = id;
	return 0;
}

static struct vorn_object *vorn_lookup(struct xarray *xa, u32 h)
{
	struct vorn_object *obj;

	xa_lock(xa);
	obj = xa_load(xa, h);
	if (obj)
		vorn_object_get(obj);
	xa_unlock(xa);
	return obj;
}

/* The object behind one of the client's handles, with a reference, or NULL. */
struct vorn_object *vorn_handle_find(struct vorn_client *c, u32 h)
{
	return vorn_lookup(&c->handles, h);
}

/* The object behind a live handle of any client, with a reference, or NULL. */
struct vorn_object *vorn_fence_find(u32 h)
{
	return vorn_lookup(&vorn_fences, h);
}

static void vorn_handle_drop(struct vorn_client *c, u32 h,
			     struct vorn_object *obj)
{
	/* The fence goes first: an importer that found it still holds a live object. */
	xa_erase(&vorn_fences, h);
	atomic_dec(&c->num_handles);
	atomic_dec(&vorn_counters.handles);
	vorn_object_put(obj);
}

int vorn_handle_release(struct vorn_client *c, u32 h)
{
	struct vorn_object *obj = xa_erase(&c->handles, h);

	if (!obj)
		return -ENOENT;
	vorn_handle_drop(c, h, obj);
	return 0;
}

static void vorn_reg_put(struct vorn_reg *reg)
{
	struct vorn_client *c = reg->client;
	unsigned long flags;

	if (!refcount_dec_and_test(&reg->ref))
		return;
	spin_lock_irqsave(&c->lock, flags);
	c->num_regs--;
	spin_unlock_irqrestore(&c->lock, flags);
	vorn_object_put(reg->obj);
	kfree(reg);
	atomic_dec(&vorn_counters.registrations);
	vorn_client_put(c);
}

static int vorn_reg_cmp(const void *key, const struct rb_node *node)
{
	u64 cookie = *(const u64 *)key;
	u64 other = rb_entry(node, struct vorn_reg, armed_node)->record.cookie;

	return cookie < other ? -1 : cookie > other;
}

static bool vorn_reg_less(struct rb_node *a, const struct rb_node *b)
{
	return rb_entry(a, struct vorn_reg, armed_node)->record.cookie <
	       rb_entry(b, struct vorn_reg, armed_node)->record.cookie;
}

/* Under client->lock: the armed registration with this cookie, or NULL. */
static struct vorn_reg *vorn_reg_find(struct vorn_client *c, u64 cookie)
{
	struct rb_node *node = rb_find(&cookie, &c->armed, vorn_reg_cmp);

	return node ? rb_entry(node, struct vorn_reg, armed_node) : NULL;
}

/* Under client->lock: true for the one caller that ends the registration. */
static bool vorn_reg_claim(struct vorn_reg *reg)
{
	if (reg->done)
		return false;
	reg->done = true;
	if (!RB_EMPTY_NODE(&reg->armed_node)) {
		rb_erase(&reg->armed_node, &reg->client->armed);
		RB_CLEAR_NODE(&reg->armed_node);
	}
	return true;
}

/* Takes the registration off its object's list, if a signal has not already. */
static void vorn_reg_unlink(struct vorn_reg *reg)
{
	struct vorn_object *obj = reg->obj;
	unsigned long flags;

	spin_lock_irqsave(&obj->wq.lock, flags);
	if (!list_empty(&reg->obj_node)) {
		list_del_init(&reg->obj_node);
		obj->num_armed--;
	}
	spin_unlock_irqrestore(&obj->wq.lock, flags);
}

/* Under client->lock: the registration's reference passes to the record queue. */
static void vorn_reg_queue(struct vorn_reg *reg, s32 status)
{
	reg->record.status = status;
	list_add_tail(&reg->record_node, &reg->client->records);
}

/*
 * Runs under the object's queue lock when the object is signalled. Once the record is
 * queued a reader may free the registration, so nothing touches it after client->lock.
 */
void vorn_reg_fire(struct vorn_reg *reg, s32 status)
{
	struct vorn_client *c = reg->client;

	list_del_init(&reg->obj_node);
	reg->obj->num_armed--;
	spin_lock(&c->lock);
	if (vorn_reg_claim(reg)) {
		trace_vorn_reg_complete(c->debug_id, reg->record.h_vorn,
					reg->record.cookie, status);
		/* A timer already running drops its own reference. */
		if (hrtimer_try_to_cancel(&reg->timer) == 1) {
			atomic_dec(&vorn_counters.timers);
			refcount_dec(&reg->ref);
		}
		vorn_reg_queue(reg, status);
		wake_up(&c->pollwq);
	}
	spin_unlock(&c->lock);
}

/* The timer's own reference keeps the registration alive to the end. */
static enum hrtimer_restart vorn_reg_timeout(struct hrtimer *t)
{
	struct vorn_reg *reg = container_of(t, struct vorn_reg, timer);
	struct vorn_client *c = reg->client;
	unsigned long flags;
	bool won;

	atomic_dec(&vorn_counters.timers);
	spin_lock_irqsave(&c->lock, flags);
	won = vorn_reg_claim(reg);
	if (won) {
		trace_vorn_reg_timeout(c->debug_id, reg->record.h_vorn,
				       reg->record.cookie, VORN_STATUS_TIMED_OUT);
		vorn_reg_queue(reg, VORN_STATUS_TIMED_OUT);
		wake_up(&c->pollwq);
	}
	spin_unlock_irqrestore(&c->lock, flags);
	if (won)
		vorn_reg_unlink(reg);
	vorn_reg_put(reg);
	return HRTIMER_NORESTART;
}

/*
 * Arms an asynchronous wait; its record is queued when the object is signalled (at once if
 * it already is) or when the time-out passes first.
 */
int vorn_reg_arm(struct vorn_client *c, const struct vorn_callback *cb)
{
	struct vorn_object *obj;
	struct vorn_reg *reg;
	unsigned long flags;
	bool queued = false;
	int err = 0;

	obj = vorn_handle_find(c, cb->h_vorn);
	if (!obj)
		return -ENOENT;
	if (atomic_inc_return(&vorn_counters.registrations) >
	    VORN_MAX_REGISTRATIONS) {
		err = -ENOSPC;
		goto out_count;
	}
	reg = kzalloc(sizeof(*reg), GFP_KERNEL_ACCOUNT);
	if (!reg) {
		err = -ENOMEM;
		goto out_count;
	}
	refcount_set(&reg->ref, 1);
	INIT_LIST_HEAD(&reg->obj_node);
	RB_CLEAR_NODE(&reg->armed_node);
	INIT_LIST_HEAD(&reg->record_node);
	hrtimer_init(&reg->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
	reg->timer.function = vorn_reg_timeout;
	reg->client = c;
	reg->obj = obj;
	reg->record.h_vorn = cb->h_vorn;
	reg->record.cookie = cb->cookie;
	reg->record.userdata = cb->userdata;
	reg->record.timeout = cb->timeout;

	/* Both locks, so that no completion, deregister or time-out sees it half made. */
	spin_lock_irqsave(&obj->wq.lock, flags);
	spin_lock(&c->lock);
	if (c->num_regs >= VORN_MAX_CLIENT_REGS) {
		err = -ENOSPC;
		goto out_unlock;
	}
	if (vorn_reg_find(c, cb->cookie)) {
		err = -EEXIST;
		goto out_unlock;
	}
	kref_get(&c->ref);
	c->num_regs++;
	trace_vorn_reg_arm(c->debug_id, cb->h_vorn, cb->cookie, obj->status);
	if (obj->status) {
		reg->done = true;
		vorn_reg_queue(reg, obj->status);
		queued = true;
	} else {
		rb_add(&reg->armed_node, &c->armed, vorn_reg_less);
		list_add_tail(&reg->obj_node, &obj->regs);
		obj->num_armed++;
		if (cb->timeout && cb->timeout < VORN_FOREVER_MS) {
			refcount_inc(&reg->ref);
			atomic_inc(&vorn_counters.timers);
			/* Soft: the expiry takes the client's lock with irqsave. */
			hrtimer_start(&reg->timer, ms_to_ktime(cb->timeout),
				      HRTIMER_MODE_REL_SOFT);
		}
	}
	spin_unlock(&c->lock);
	spin_unlock_irqrestore(&obj->wq.lock, flags);
	if (queued)
		wake_up(&c->pollwq);
	return 0;

out_unlock:
	spin_unlock(&c->lock);
	spin_unlock_irqrestore(&obj->wq.lock, flags);
	kfree(reg);
out_count:
	atomic_dec(&vorn_counters.registrations);
	vorn_object_put(obj);
	return err;
}

/* Ends a registration that has neither completed nor been withdrawn, without a record. */
static void vorn_reg_withdraw(struct vorn_reg *reg)
{
	trace_vorn_reg_cancel(reg->client->debug_id, reg->record.h_vorn,
			      reg->record.cookie, 0);
	vorn_reg_unlink(reg);
	if (hrtimer_cancel(&reg->timer)) {
		atomic_dec(&vorn_counters.timers);
		refcount_dec(&reg->ref);
	}
	vorn_reg_put(reg);
}

int vorn_reg_disarm(struct vorn_client *c, u32 h, u64 cookie)
{
	struct vorn_reg *found;
	unsigned long flags;

	spin_lock_irqsave(&c->lock, flags);
	found = vorn_reg_find(c, cookie);
	if (found && found->record.h_vorn == h)
		vorn_reg_claim(found);
	else
		found = NULL;
	spin_unlock_irqrestore(&c->lock, flags);
	if (!found)
		return -ENOENT;
	vorn_reg_withdraw(found);
	return 0;
}

bool vorn_records_pending(struct vorn_client *c)
{
	unsigned long flags;
	bool pending;

	spin_lock_irqsave(&c->lock, flags);
	pending = !list_empty(&c->records);
	spin_unlock_irqrestore(&c->lock, flags);
	return pending;
}

/* One whole record, or 0 when none is queued; never blocks. */
ssize_t vorn_records_read(struct vorn_client *c, char __user *buf)
{
	struct vorn_reg *reg;
	unsigned long flags;

	spin_lock_irqsave(&c->lock, flags);
	reg = list_first_entry_or_null(&c->records, struct vorn_reg,
				       record_node);
	if (reg)
		list_del_init(&reg->record_node);
	spin_unlock_irqrestore(&c->lock, flags);
	if (!reg)
		return 0;
	if (copy_to_user(buf, &reg->record, sizeof(reg->record))) {
		/* Not lost: the next read gets it. */
		spin_lock_irqsave(&c->lock, flags);
		list_add(&reg->record_node, &c->records);
		spin_unlock_irqrestore(&c->lock, flags);
		return -EFAULT;
	}
	vorn_reg_put(reg);
	return sizeof(reg->record);
}

/* Moves up to a batch of the client's armed registrations to `out`; false when none was left. */
static bool vorn_client_claim_batch(struct vorn_client *c, struct list_head *out)
{
	struct rb_node *node;
	unsigned long flags;
	unsigned int n = 0;

	spin_lock_irqsave(&c->lock, flags);
	while (n++ < VORN_BATCH && (node = rb_first(&c->armed))) {
		struct vorn_reg *reg = rb_entry(node, struct vorn_reg, armed_node);

		vorn_reg_claim(reg);
		list_add_tail(&reg->record_node, out);
	}
	spin_unlock_irqrestore(&c->lock, flags);
	return !list_empty(out);
}

/* The file's release: no command runs on the client any more. */
void vorn_client_close(struct vorn_client *c)
{
	struct vorn_reg *reg, *next;
	struct vorn_object *obj;
	unsigned long flags, h;
	LIST_HEAD(armed);
	LIST_HEAD(queued);

	mutex_lock(&vorn_clients_lock);
	list_del(&c->node);
	mutex_unlock(&vorn_clients_lock);
	while (vorn_client_claim_batch(c, &armed)) {
		list_for_each_entry_safe(reg, next, &armed, record_node) {
			list_del_init(&reg->record_node);
			vorn_reg_withdraw(reg);
		}
		cond_resched();
	}
	spin_lock_irqsave(&c->lock, flags);
	list_splice_init(&c->records, &queued);
	spin_unlock_irqrestore(&c->lock, flags);
	list_for_each_entry_safe(reg, next, &queued, record_node) {
		list_del_init(&reg->record_node);
		vorn_reg_put(reg);
		cond_resched();
	}
	xa_for_each(&c->handles, h, obj) {
		xa_erase(&c->handles, h);
		vorn_handle_drop(c, h, obj);
		cond_resched();
	}
	xa_destroy(&c->handles);
	vorn_client_put(c);
}

/* Under client->lock: the first armed registration whose cookie is above `cookie`. */
static struct rb_node *vorn_reg_above(struct vorn_client *c, u64 cookie)
{
	struct rb_node *node = c->armed.rb_node, *found = NULL;

	while (node) {
		if (rb_entry(node, struct vorn_reg, armed_node)->record.cookie >
		    cookie) {
			found = node;
			node = node->rb_left;
		} else {
			node = node->rb_right;
		}
	}
	return found;
}

/* The client's armed registrations, a batch per hold of its lock. */
static void vorn_client_show_regs(struct seq_file *m, struct vorn_client *c)
{
	struct rb_node *node;
	unsigned long flags;
	unsigned int n;
	u64 last = 0;

	spin_lock_irqsave(&c->lock, flags);
	node = rb_first(&c->armed);
	for (;;) {
		for (n = 0; node && n < VORN_BATCH; n++, node = rb_next(node)) {
			struct vorn_reg *reg =
				rb_entry(node, struct vorn_reg, armed_node);

			last = reg->record.cookie;
			seq_printf(m, "\tregistration h=%u cookie=0x%llx userdata=0x%llx timeout=%llu armed\n",
				   reg->record.h_vorn, last,
				   reg->record.userdata, reg->record.timeout);
		}
		if (!node)
			break;
		spin_unlock_irqrestore(&c->lock, flags);
		cond_resched();
		spin_lock_irqsave(&c->lock, flags);
		node = vorn_reg_above(c, last);
	}
	spin_unlock_irqrestore(&c->lock, flags);
}

static void vorn_client_show(struct seq_file *m, struct vorn_client *c)
{
	struct vorn_object *obj;
	unsigned long flags, h = 0;
	char name[sizeof(c->name)];
	u32 regs;

	spin_lock_irqsave(&c->lock, flags);
	memcpy(name, c->name, sizeof(name));
	regs = c->num_regs;
	spin_unlock_irqrestore(&c->lock, flags);
	seq_printf(m, "client %u name=", c->debug_id);
	vorn_seq_name(m, name);
	seq_printf(m, " handles=%d registrations=%u\n",
		   atomic_read(&c->num_handles), regs);
	for (;;) {
		u32 id;

		/* Under the table's lock the handle, and so its object, cannot go. */
		xa_lock(&c->handles);
		obj = xa_find(&c->handles, &h, ULONG_MAX, XA_PRESENT);
		id = obj ? obj->debug_id : 0;
		xa_unlock(&c->handles);
		if (!obj)
			break;
		seq_printf(m, "\thandle %lu object %u\n", h, id);
		h++;
		cond_resched();
	}
	vorn_client_show_regs(m, c);
}

void vorn_clients_show(struct seq_file *m)
{
	struct vorn_client *c;

	mutex_lock(&vorn_clients_lock);
	list_for_each_entry(c, &vorn_clients, node)
		vorn_client_show(m, c);
	mutex_unlock(&vorn_clients_lock);
}
