// SPDX-License-Identifier: GPL-2.0-only
/*
 * Objects: status, waiters, merges and fence files.
 *
 * A merge is freed from a work item, never where its last reference drops: freeing it
 * takes its members' locks and drops them, which must neither happen in atomic context nor
 * recurse however deeply merges nest. The item runs on the module's own workqueue and frees
 * a bounded batch per run, so a deep chain starves no other kernel work. Any other object
 * is only memory, freed at once.
 */
#include <linux/anon_inodes.h>
#include <linux/err.h>
#include <linux/fcntl.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/hrtimer.h>
#include <linux/ktime.h>
#include <linux/mm.h>
#include <linux/poll.h>
#include <linux/seq_file.h>
#include <linux/sched/signal.h>
#include <linux/slab.h>
#include <linux/workqueue.h>

#include "vorn.h"

/* Members dropped per run of the free work, merges counting one each besides. */
#define VORN_FREE_BUDGET 4096

static LLIST_HEAD(vorn_free_list);
static struct llist_node *vorn_free_rest;	/* the work's own, taken from the list */
static struct workqueue_struct *vorn_wq;
/* Every object by its debug id, for the listing; erased before the object is freed. */
static DEFINE_XARRAY_FLAGS(vorn_objects, XA_FLAGS_ALLOC1 | XA_FLAGS_LOCK_IRQ);
static u32 vorn_next_object;
static void vorn_free_work_fn(struct work_struct *work);
static DECLARE_WORK(vorn_free_work, vorn_free_work_fn);

/* The last reference may drop in a timer's softirq. */
static void vorn_object_forget(struct vorn_object *obj)
{
	unsigned long flags;

	xa_lock_irqsave(&vorn_objects, flags);
	__xa_erase(&vorn_objects, obj->debug_id);
	xa_unlock_irqrestore(&vorn_objects, flags);
}

static void vorn_object_free(struct vorn_object *obj)
{
	unsigned long flags;
	u32 i;

	for (i = 0; i < obj->num_links; i++) {
		struct vorn_merge_link *link = &obj->links[i];
		struct vorn_object *member = link->member;

		spin_lock_irqsave(&member->wq.lock, flags);
		list_del_init(&link->member_node);
		spin_unlock_irqrestore(&member->wq.lock, flags);
		vorn_object_put(member);
		cond_resched();
	}
	atomic_sub(obj->num_links, &vorn_counters.merge_links);
	vorn_object_forget(obj);
	kvfree(obj->links);
	kfree(obj);
	atomic_dec(&vorn_counters.objects);
}

static void vorn_free_work_fn(struct work_struct *work)
{
	unsigned int spent = 0;

	while (spent < VORN_FREE_BUDGET) {
		struct vorn_object *obj;

		/* Freeing a merge may hand its members in here. */
		if (!vorn_free_rest)
			vorn_free_rest = llist_del_all(&vorn_free_list);
		if (!vorn_free_rest)
			return;
		obj = llist_entry(vorn_free_rest, struct vorn_object, free_node);
		vorn_free_rest = vorn_free_rest->next;
		spent += obj->num_links + 1;
		vorn_object_free(obj);
	}
	queue_work(vorn_wq, &vorn_free_work);
}

static void vorn_object_release(struct kref *ref)
{
	struct vorn_object *obj = container_of(ref, struct vorn_object, ref);

	if (!obj->links) {
		vorn_object_forget(obj);
		kfree(obj);
		atomic_dec(&vorn_counters.objects);
		return;
	}
	if (llist_add(&obj->free_node, &vorn_free_list))
		queue_work(vorn_wq, &vorn_free_work);
}

void vorn_object_get(struct vorn_object *obj)
{
	kref_get(&obj->ref);
}

void vorn_object_put(struct vorn_object *obj)
{
	kref_put(&obj->ref, vorn_object_release);
}

/* Waits for every object whose last reference has gone to be freed. */
void vorn_object_flush(void)
{
	/* A run that leaves work for the next queues it again. */
	do
		flush_workqueue(vorn_wq);
	while (work_busy(&vorn_free_work));
}

int vorn_objects_init(void)
{
	vorn_wq = alloc_workqueue("vorn", WQ_UNBOUND, 0);
	return vorn_wq ? 0 : -ENOMEM;
}

void vorn_objects_exit(void)
{
	vorn_object_flush();
	destroy_workqueue(vorn_wq);
}

struct vorn_object *vorn_object_new(void)
{
	struct vorn_object *obj;

	if (atomic_inc_return(&vorn_counters.objects) > VORN_MAX_OBJECTS) {
		atomic_dec(&vorn_counters.objects);
		return ERR_PTR(-ENOSPC);
	}
	obj = kzalloc(sizeof(*obj), GFP_KERNEL_ACCOUNT);
	if (!obj) {
		atomic_dec(&vorn_counters.objects);
		return ERR_PTR(-ENOMEM);
	}
	kref_init(&obj->ref);
	init_waitqueue_head(&obj->wq);
	INIT_LIST_HEAD(&obj->parents);
	INIT_LIST_HEAD(&obj->regs);
	if (xa_alloc_cyclic_irq(&vorn_objects, &obj->debug_id, obj,
				xa_limit_32b, &vorn_next_object,
				GFP_KERNEL_ACCOUNT) < 0) {
		kfree(obj);
		atomic_dec(&vorn_counters.objects);
		return ERR_PTR(-ENOMEM);
	}
	return obj;
}

s32 vorn_object_status(struct vorn_object *obj)
{
	return READ_ONCE(obj->status);
}

/*
 * Completes up to a batch of a signalled object's registrations and moves as many of the
 * merges it is a member of to `todo`; false when both lists are empty.
 */
static bool vorn_signal_batch(struct vorn_object *obj, s32 status,
			      struct list_head *todo)
{
	struct vorn_merge_link *link;
	unsigned long flags;
	unsigned int n = 0;
	bool more;

	spin_lock_irqsave(&obj->wq.lock, flags);
	for (; n < VORN_BATCH && !list_empty(&obj->regs); n++)
		vorn_reg_fire(list_first_entry(&obj->regs, struct vorn_reg,
					       obj_node), status);
	for (; n < VORN_BATCH && !list_empty(&obj->parents); n++) {
		link = list_first_entry(&obj->parents, struct vorn_merge_link,
					member_node);
		list_del_init(&link->member_node);
		/* A merge whose last reference is gone is about to be freed. */
		if (kref_get_unless_zero(&link->parent->ref))
			list_add_tail(&link->todo, todo);
	}
	more = !list_empty(&obj->regs) || !list_empty(&obj->parents);
	spin_unlock_irqrestore(&obj->wq.lock, flags);
	return more;
}

/*
 * Sets the status of an unsignalled object and wakes everything waiting on it; the merges
 * it is a member of go on `todo`, each with a reference, for the caller to advance.
 */
static int vorn_signal_one(struct vorn_object *obj, s32 status,
			   struct list_head *todo)
{
	unsigned long flags;

	spin_lock_irqsave(&obj->wq.lock, flags);
	if (obj->status) {
		spin_unlock_irqrestore(&obj->wq.lock, flags);
		return -EALREADY;
	}
	WRITE_ONCE(obj->status, status);
	wake_up_all_locked(&obj->wq);
	spin_unlock_irqrestore(&obj->wq.lock, flags);
	while (vorn_signal_batch(obj, status, todo))
		cond_resched();
	return 0;
}

/* 2 when every member succeeded, else the first other status in member order. */
static s32 vorn_merge_status(struct vorn_object *merge)
{
	u32 i;

	for (i = 0; i < merge->num_links; i++) {
		s32 s = READ_ONCE(merge->links[i].member->status);

		if (s != VORN_STATUS_SUCCESS)
			return s;
	}
	return VORN_STATUS_SUCCESS;
}

/* A loop, not recursion, so that a long chain of merges cannot exhaust the stack. */
static void vorn_merges_advance(struct list_head *todo)
{
	while (!list_empty(todo)) {
		struct vorn_merge_link *link =
			list_first_entry(todo, struct vorn_merge_link, todo);
		struct vorn_object *merge = link->parent;

		list_del(&link->todo);
		/* The merge may have been signalled by its client already. */
		if (atomic_dec_and_test(&merge->pending))
			vorn_signal_one(merge, vorn_merge_status(merge), todo);
		vorn_object_put(merge);
	}
}

int vorn_object_signal(struct vorn_object *obj, s32 status)
{
	LIST_HEAD(todo);
	int ret = vorn_signal_one(obj, status, &todo);

	vorn_merges_advance(&todo);
	return ret;
}

/* A new object signalled once every member is; `members` stay the caller's. */
struct vorn_object *vorn_merge_new(struct vorn_object **members, u32 count)
{
	struct vorn_object *merge;
	unsigned long flags;
	LIST_HEAD(todo);
	u32 i;

	if (atomic_add_return(count, &vorn_counters.merge_links) >
	    VORN_MAX_MERGE_LINKS) {
		atomic_sub(count, &vorn_counters.merge_links);
		return ERR_PTR(-ENOSPC);
	}
	merge = vorn_object_new();
	if (IS_ERR(merge)) {
		atomic_sub(count, &vorn_counters.merge_links);
		return merge;
	}
	merge->links = kvcalloc(count, sizeof(*merge->links), GFP_KERNEL_ACCOUNT);
	if (!merge->links) {
		atomic_sub(count, &vorn_counters.merge_links);
		vorn_object_put(merge);
		return ERR_PTR(-ENOMEM);
	}
	/* One more than the members, so that none can complete it while it is built. */
	atomic_set(&merge->pending, count + 1);
	for (i = 0; i < count; i++) {
		struct vorn_merge_link *link = &merge->links[i];
		struct vorn_object *member = members[i];
		bool done;

		vorn_object_get(member);
		link->parent = merge;
		link->member = member;
		INIT_LIST_HEAD(&link->member_node);
		spin_lock_irqsave(&member->wq.lock, flags);
		done = member->status != 0;
		if (!done)
			list_add_tail(&link->member_node, &member->parents);
		spin_unlock_irqrestore(&member->wq.lock, flags);
		merge->num_links = i + 1;
		if (done)
			atomic_dec(&merge->pending);
	}
	if (atomic_dec_and_test(&merge->pending))
		vorn_signal_one(merge, vorn_merge_status(merge), &todo);
	vorn_merges_advance(&todo);
	return merge;
}

/* Blocks until the object is signalled or the time-out passes; a signal ends it early. */
int vorn_object_wait(struct vorn_object *obj, u64 timeout_ms, s32 *result)
{
	long ret = 0;
	s32 status;

	if (timeout_ms >= VORN_FOREVER_MS)
		ret = wait_event_interruptible(obj->wq, READ_ONCE(obj->status));
	else if (timeout_ms)
		ret = wait_event_interruptible_hrtimeout(obj->wq,
							 READ_ONCE(obj->status),
							 ms_to_ktime(timeout_ms));
	/*
	 * Not restarted: the time-out is relative, and a restart would begin it again.
	 */
	if (ret == -ERESTARTSYS)
		return -EINTR;
	status = READ_ONCE(obj->status);
	*result = status ? status : VORN_STATUS_TIMED_OUT;
	return 0;
}

static int vorn_fence_release(struct inode *inode, struct file *file)
{
	vorn_object_put(file->private_data);
	atomic_dec(&vorn_counters.fence_files);
	return 0;
}

static __poll_t vorn_fence_poll(struct file *file, poll_table *wait)
{
	struct vorn_object *obj = file->private_data;

	poll_wait(file, &obj->wq, wait);
	return READ_ONCE(obj->status) ? EPOLLIN | EPOLLRDNORM : 0;
}

static ssize_t vorn_fence_read(struct file *file, char __user *buf,
			       size_t count, loff_t *pos)
{
	return -EINVAL;
}

static long vorn_fence_ioctl(struct file *file, unsigned int cmd,
			     unsigned long arg)
{
	return -ENOTTY;
}

static const struct file_operations vorn_fence_fops = {
	.owner = THIS_MODULE,
	.release = vorn_fence_release,
	.poll = vorn_fence_poll,
	.read = vorn_fence_read,
	.unlocked_ioctl = vorn_fence_ioctl,
	.compat_ioctl = vorn_fence_ioctl,
	.llseek = noop_llseek,
};

/*
 * A reserved descriptor and a file that holds a reference to the object; the caller
 * installs the descriptor once it has told user space its number, or drops both.
 */
int vorn_fence_install(struct vorn_object *obj, int *fd, struct file **file)
{
	struct file *f;
	int n;

	n = get_unused_fd_flags(O_CLOEXEC);
	if (n < 0)
		return n;
	vorn_object_get(obj);
	f = anon_inode_getfile("[vorn_fence]", &vorn_fence_fops, obj, O_RDWR);
	if (IS_ERR(f)) {
		vorn_object_put(obj);
		put_unused_fd(n);
		return PTR_ERR(f);
	}
	atomic_inc(&vorn_counters.fence_files);
	*fd = n;
	*file = f;
	return 0;
}

/* Printable ASCII as it is, anything else (quotes too) as \xNN. */
void vorn_seq_name(struct seq_file *m, const char *name)
{
	seq_putc(m, '"');
	for (; *name; name++) {
		unsigned char ch = *name;

		if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\')
			seq_putc(m, ch);
		else
			seq_printf(m, "\\x%02x", ch);
	}
	seq_putc(m, '"');
}

/* The next live object from `*id` on, with a reference, or NULL. */
static struct vorn_object *vorn_object_next(unsigned long *id)
{
	struct vorn_object *obj;
	unsigned long flags;

	xa_lock_irqsave(&vorn_objects, flags);
	for (;;) {
		obj = xa_find(&vorn_objects, id, ULONG_MAX, XA_PRESENT);
		/* One whose last reference went is being freed. */
		if (!obj || kref_get_unless_zero(&obj->ref))
			break;
		(*id)++;
	}
	xa_unlock_irqrestore(&vorn_objects, flags);
	return obj;
}

void vorn_objects_show(struct seq_file *m)
{
	struct vorn_object *obj;
	unsigned long id = 0;

	while ((obj = vorn_object_next(&id))) {
		s32 status = READ_ONCE(obj->status);

		seq_printf(m, "object %u name=", obj->debug_id);
		vorn_seq_name(m, obj->name);
		/* Less the listing's own reference. */
		seq_printf(m, " %s status=%d refs=%u armed=%u members=%u\n",
			   status ? "signalled" : "pending", status,
			   kref_read(&obj->ref) - 1, READ_ONCE(obj->num_armed),
			   READ_ONCE(obj->num_links));
		vorn_object_put(obj);
		id++;
		cond_resched();
	}
}
