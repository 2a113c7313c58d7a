// SPDX-License-Identifier: GPL-2.0-only
/*
 * The envelope choke point and one handler per command. A payload is copied in whole,
 * checked, performed on, and its outputs copied back; nothing of user space is read twice.
 */
#include <linux/err.h>
#include <linux/file.h>
#include <linux/mm.h>
#include <linux/nospec.h>
#include <linux/pagemap.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "vorn.h"
#include "vorn_trace.h"

union vorn_payload {
	struct vorn_client_init init;
	struct vorn_create create;
	struct vorn_release release;
	struct vorn_status status;
	struct vorn_merge merge;
	struct vorn_callback cb;
	struct vorn_wait wait;
	struct vorn_import_one import_one;
	struct vorn_import_arr import_array;
	struct vorn_get_fd get_fd;
};

struct vorn_call {
	struct vorn_client *client;
	union vorn_payload p;
	union vorn_payload sent;	/* the payload as read, to undo a partial copy-back */
	void __user *payload;
	struct vorn_envelope __user *envelope;
	u32 size;
};

static const u32 vorn_sizes[VORN_CMD_COUNT] = VORN_PAYLOAD_SIZES;

/*
 * A copy that stops at a page it cannot write has written bytes before it, on arm64 more
 * than it reports (a store pair straddling the page). Each byte goes back to what was sent,
 * one at a time, so a failed command leaves the payload as it was.
 */
static int vorn_copy_back(struct vorn_call *call)
{
	const u8 *sent = (const u8 *)&call->sent;
	u8 __user *to = call->payload;
	u32 i;

	if (!copy_to_user(call->payload, &call->p, call->size))
		return 0;
	for (i = 0; i < call->size; i++)
		if (put_user(sent[i], to + i))
			break;
	return -EFAULT;
}

/* A new handle for `obj`, written back with the payload; undone when that copy fails. */
static int vorn_issue(struct vorn_call *call, struct vorn_object *obj,
		      u32 *field)
{
	u32 h;
	int ret = vorn_handle_new(call->client, obj, &h);

	// The handle took its own reference; the caller still owns the one it came with and must drop
	// it on success and failure alike.
	if (ret)
		return ret;
	*field = h;
	// `field` must point into call->p, since this copy of the whole payload is what carries the
	// new handle out.
	ret = vorn_copy_back(call);
	if (ret)
		vorn_handle_release(call->client, h);
	return ret;
}

/**
 * vorn_cmd_client_init() - name the client; every other command needs it first
 * @call: the command, its payload copied in
 *
 * Return: 0, -EINVAL for a nonzero reserved word, -EEXIST when the client is named already.
 */
static int vorn_cmd_client_init(struct vorn_call *call)
{
	struct vorn_client_init *p = &call->p.init;
	struct vorn_client *c = call->client;
	unsigned long flags;
	int ret = 0;

	if (p->reserved)
		return -EINVAL;
	spin_lock_irqsave(&c->lock, flags);
	// Tested and set under the client's lock, so of two racing calls one wins and the other gets
	// -EEXIST, leaving the first name and flags in place.
	if (c->initialized) {
		ret = -EEXIST;
	} else {
		memcpy(c->name, p->name, sizeof(c->name));
		// User space need not terminate the name; the last byte is overwritten, so a full-length
		// name loses its final character.
		c->name[sizeof(c->name) - 1] = '\0';
		c->flags = p->flags;
		/* Pairs with the acquire in the choke point: a command sees the whole client. */
		smp_store_release(&c->initialized, true);
	}
	spin_unlock_irqrestore(&c->lock, flags);
	return ret;
}

/**
 * vorn_cmd_create() - make an unsignalled object and a handle for it
 * @call: the command, its payload copied in
 *
 * Return: 0 with the handle written at h_vorn; -EINVAL, -ENOSPC at the bound on objects or
 * handles, -ENOMEM, or -EFAULT when the payload cannot be written (then no handle
 * or object is left).
 */
static int vorn_cmd_create(struct vorn_call *call)
{
	struct vorn_create *p = &call->p.create;
	struct vorn_object *obj;
	int ret;

	if (p->reserved)
		return -EINVAL;
	obj = vorn_object_new();
	if (IS_ERR(obj))
		return PTR_ERR(obj);
	memcpy(obj->name, p->name, sizeof(obj->name));
	obj->name[sizeof(obj->name) - 1] = '\0';
	obj->flags = p->flags;
	obj->type = p->type;
	obj->aux = p->aux;
	obj->id = p->id;
	ret = vorn_issue(call, obj, &p->h_vorn);
	if (!ret)
		trace_vorn_create(call->client->debug_id, p->h_vorn,
				  obj->debug_id);
	vorn_object_put(obj);
	return ret;
}

/**
 * vorn_cmd_release() - end one of the caller's handles
 * @call: the command, its payload copied in
 *
 * Return: 0; -EINVAL, -ENOENT for a handle the caller does not hold. The object lives on
 * while anything else holds it, and registrations armed through the handle stay.
 */
static int vorn_cmd_release(struct vorn_call *call)
{
	struct vorn_release *p = &call->p.release;
	int ret;

	if (memchr_inv(p->reserved, 0, sizeof(p->reserved)))
		return -EINVAL;
	ret = vorn_handle_release(call->client, p->h_vorn);
	trace_vorn_release(call->client->debug_id, p->h_vorn, ret);
	return ret;
}

/**
 * vorn_cmd_signal() - set the status of an unsignalled object and complete its waits
 * @call: the command, its payload copied in
 *
 * Return: 0; -EINVAL for status 0, -ENOENT, -EALREADY when the object was signalled
 * already (its first status stays).
 */
static int vorn_cmd_signal(struct vorn_call *call)
{
	struct vorn_status *p = &call->p.status;
	struct vorn_object *obj;
	int ret;

	if (p->reserved || !p->status)
		return -EINVAL;
	obj = vorn_handle_find(call->client, p->h_vorn);
	if (!obj)
		return -ENOENT;
	ret = vorn_object_signal(obj, (s32)p->status);
	trace_vorn_signal(call->client->debug_id, p->h_vorn, (s32)p->status,
			  ret);
	vorn_object_put(obj);
	return ret;
}

/**
 * vorn_cmd_get_status() - read an object's status (0 while unsignalled)
 * @call: the command, its payload copied in
 *
 * Return: 0 with the status written at 4; -EINVAL, -ENOENT, -EFAULT.
 */
static int vorn_cmd_get_status(struct vorn_call *call)
{
	struct vorn_status *p = &call->p.status;
	struct vorn_object *obj;

	if (p->reserved)
		return -EINVAL;
	obj = vorn_handle_find(call->client, p->h_vorn);
	if (!obj)
		return -ENOENT;
	p->status = vorn_object_status(obj);
	vorn_object_put(obj);
	return vorn_copy_back(call);
}

/**
 * vorn_cmd_wait() - block until the object is signalled or the time-out passes
 * @call: the command, its payload copied in
 *
 * Return: 0 with the status, or -110 at the time-out, in the envelope's result word;
 * -EINVAL, -ENOENT, -EINTR when a signal ends the wait (never restarted: the
 * time-out is relative), -EFAULT when the result word cannot be written.
 */
static int vorn_cmd_wait(struct vorn_call *call)
{
	struct vorn_wait *p = &call->p.wait;
	struct vorn_object *obj;
	s32 result;
	int ret;

	if (p->reserved)
		return -EINVAL;
	obj = vorn_handle_find(call->client, p->h_vorn);
	if (!obj)
		return -ENOENT;
	trace_vorn_wait_begin(call->client->debug_id, p->h_vorn, p->timeout);
	ret = vorn_object_wait(obj, p->timeout, &result);
	trace_vorn_wait_end(call->client->debug_id, p->h_vorn,
			    ret ? 0 : result, ret);
	vorn_object_put(obj);
	if (ret)
		return ret;
	return put_user(result, &call->envelope->result);
}

/* A handle or entry list, charged to the caller like everything the command makes. */
static void *vorn_dup_user(u64 address, size_t bytes)
{
	void *buf = kvmalloc(bytes, GFP_KERNEL_ACCOUNT);

	if (!buf)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(buf, u64_to_user_ptr(address), bytes)) {
		kvfree(buf);
		return ERR_PTR(-EFAULT);
	}
	return buf;
}

/* The count of a merge's handle list or of an import array, checked before allocation. */
static int vorn_check_count(u32 count, u64 address)
{
	if (!count)
		return -EINVAL;
	// Bounds the allocations and loops that user space can ask for with one command.
	if (count > VORN_MAX_ARRAY)
		return -E2BIG;
	if (!address)
		return -EFAULT;
	return 0;
}

static void vorn_put_all(struct vorn_object **objs, u32 count)
{
	u32 i;

	for (i = 0; i < count; i++)
		vorn_object_put(objs[i]);
}

/**
 * vorn_cmd_merge() - make an object signalled once all the listed objects are
 * @call: the command, its payload copied in
 *
 * Return: 0 with the new handle written at new_h_vorn; -EINVAL for no members, -E2BIG
 * beyond 65536, -EFAULT for a list that cannot be read or a payload that cannot
 * be written, -ENOENT for an unknown member, -ENOSPC, -ENOMEM. Nothing is made
 * on failure.
 */
static int vorn_cmd_merge(struct vorn_call *call)
{
	struct vorn_merge *p = &call->p.merge;
	struct vorn_object **members, *merge;
	u32 *handles, found = 0;
	int ret;

	if (p->reserved)
		return -EINVAL;
	ret = vorn_check_count(p->num_objs, p->objs);
	if (ret)
		return ret;
	handles = vorn_dup_user(p->objs, array_size(p->num_objs, sizeof(*handles)));
	if (IS_ERR(handles))
		return PTR_ERR(handles);
	members = kvmalloc_array(p->num_objs, sizeof(*members),
				 GFP_KERNEL_ACCOUNT);
	if (!members) {
		ret = -ENOMEM;
		goto out_handles;
	}
	for (; found < p->num_objs; found++) {
		members[found] = vorn_handle_find(call->client, handles[found]);
		if (!members[found]) {
			ret = -ENOENT;
			goto out_members;
		}
	}
	merge = vorn_merge_new(members, p->num_objs);
	if (IS_ERR(merge)) {
		ret = PTR_ERR(merge);
		goto out_members;
	}
	merge->flags = p->flags;
	ret = vorn_issue(call, merge, &p->new_h_vorn);
	vorn_object_put(merge);
out_members:
	vorn_put_all(members, found);
	kvfree(members);
out_handles:
	kvfree(handles);
	return ret;
}

/**
 * vorn_cmd_register() - arm an asynchronous wait whose record read() returns
 * @call: the command, its payload copied in
 *
 * Return: 0; -EINVAL, -ENOENT, -EEXIST for a cookie armed already, -ENOSPC at the
 * bound on registrations, -ENOMEM.
 */
static int vorn_cmd_register(struct vorn_call *call)
{
	struct vorn_callback *p = &call->p.cb;

	if (p->pad || p->reserved)
		return -EINVAL;
	return vorn_reg_arm(call->client, p);
}

/**
 * vorn_cmd_deregister() - withdraw an armed registration before its record is queued
 * @call: the command, its payload copied in
 *
 * Return: 0, after which no record for it comes; -EINVAL, -ENOENT when no registration
 * of that handle and cookie is armed (it completed, timed out or never was).
 */
static int vorn_cmd_deregister(struct vorn_call *call)
{
	struct vorn_callback *p = &call->p.cb;

	if (p->pad || p->reserved)
		return -EINVAL;
	// Handle and cookie must both match a registration that is still armed. One that has completed
	// or timed out gives -ENOENT, and its record stays queued for read.
	return vorn_reg_disarm(call->client, p->h_vorn, p->cookie);
}

static bool vorn_import_type_known(u32 type)
{
	return type == 0 || type == 4 || type == 8;
}

/**
 * vorn_cmd_import_one() - give the caller a handle for an object by any client's handle
 * @call: the command, its payload copied in
 *
 * Return: 0 with the new handle written at new_h_vorn; -EINVAL for an unknown type,
 * -ENOENT for a handle no client holds, -ENOSPC, -ENOMEM, -EFAULT.
 */
static int vorn_cmd_import_one(struct vorn_call *call)
{
	struct vorn_import_one *p = &call->p.import_one;
	struct vorn_object *obj;
	int ret;

	if (p->reserved0 || p->reserved1 || !vorn_import_type_known(p->type))
		return -EINVAL;
	// Looks in the table shared by all clients, not in the caller's own, which is what lets a
	// handle cross from one client to another. The new handle refers to the same object, not to a
	// copy.
	obj = vorn_fence_find(p->h_vorn);
	if (!obj)
		return -ENOENT;
	ret = vorn_issue(call, obj, &p->new_h_vorn);
	vorn_object_put(obj);
	return ret;
}

/**
 * vorn_cmd_import_array() - import a list of objects by other clients' handles, all or nothing
 * @call: the command, its payload copied in
 *
 * Return: 0 with every entry's new_h_vorn written; on failure no entry is written and no
 * handle made: -EINVAL, -E2BIG, -EFAULT for a list that cannot be read or
 * written, -ENOENT, -ENOSPC, -ENOMEM.
 */
static int vorn_cmd_import_array(struct vorn_call *call)
{
	struct vorn_import_arr *p = &call->p.import_array;
	struct vorn_client *c = call->client;
	struct vorn_import_entry *entries;
	struct vorn_object **objs;
	u32 i, found = 0, issued = 0;
	size_t bytes;
	int ret;

	if (p->reserved)
		return -EINVAL;
	ret = vorn_check_count(p->num_objs, p->list);
	if (ret)
		return ret;
	bytes = array_size(p->num_objs, sizeof(*entries));
	entries = vorn_dup_user(p->list, bytes);
	if (IS_ERR(entries))
		return PTR_ERR(entries);
	/* Checked first, as the one copy at the end must not stop half-way. */
	if (fault_in_safe_writeable(u64_to_user_ptr(p->list), bytes)) {
		ret = -EFAULT;
		goto out_entries;
	}
	objs = kvmalloc_array(p->num_objs, sizeof(*objs), GFP_KERNEL_ACCOUNT);
	if (!objs) {
		ret = -ENOMEM;
		goto out_entries;
	}
	for (; found < p->num_objs; found++) {
		struct vorn_import_entry *e = &entries[found];

		if (e->reserved0 || e->reserved1 || e->reserved2 ||
		    !vorn_import_type_known(e->type)) {
			ret = -EINVAL;
			goto out_objs;
		}
		objs[found] = vorn_fence_find(e->h_vorn);
		if (!objs[found]) {
			ret = -ENOENT;
			goto out_objs;
		}
	}
	for (; issued < p->num_objs; issued++) {
		ret = vorn_handle_new(c, objs[issued],
				      &entries[issued].new_h_vorn);
		if (ret)
			goto out_issued;
	}
	if (copy_to_user(u64_to_user_ptr(p->list), entries, bytes)) {
		ret = -EFAULT;
		goto out_issued;
	}
	ret = 0;
	goto out_objs;
out_issued:
	for (i = 0; i < issued; i++)
		vorn_handle_release(c, entries[i].new_h_vorn);
out_objs:
	vorn_put_all(objs, found);
	kvfree(objs);
out_entries:
	kvfree(entries);
	return ret;
}

/**
 * vorn_cmd_get_fd() - make a descriptor that polls readable once the object is signalled
 * @call: the command, its payload copied in
 *
 * Return: 0 with the descriptor (close-on-exec) written at 4; -ENOENT, -EMFILE,
 * -ENOMEM, -EFAULT (then no descriptor is installed).
 */
static int vorn_cmd_get_fd(struct vorn_call *call)
{
	struct vorn_get_fd *p = &call->p.get_fd;
	struct vorn_object *obj;
	struct file *file;
	int fd, ret;

	obj = vorn_handle_find(call->client, p->h_vorn);
	if (!obj)
		return -ENOENT;
	// The file takes its own reference to the object, so the one from the lookup can go at once.
	ret = vorn_fence_install(obj, &fd, &file);
	vorn_object_put(obj);
	if (ret)
		return ret;
	p->fd = fd;
	ret = vorn_copy_back(call);
	if (ret) {
		// The descriptor was reserved but never installed, so both halves are undone by hand; the
		// file's release drops its object reference and its count.
		fput(file);
		put_unused_fd(fd);
		return ret;
	}
	/* Past this point the descriptor is user space's, even if it closes it at once. */
	fd_install(fd, file);
	return 0;
}

typedef int (*vorn_handler)(struct vorn_call *call);

// Must have an entry for each command with a non-zero size in vorn_sizes, as the dispatcher checks
// the size and not the pointer.
static const vorn_handler vorn_handlers[VORN_CMD_COUNT] = {
	[VORN_CMD_CREATE] = vorn_cmd_create,
	[VORN_CMD_RELEASE] = vorn_cmd_release,
	[VORN_CMD_SIGNAL] = vorn_cmd_signal,
	[VORN_CMD_MERGE] = vorn_cmd_merge,
	[VORN_CMD_REGISTER_CB] = vorn_cmd_register,
	[VORN_CMD_DEREGISTER_CB] = vorn_cmd_deregister,
	[VORN_CMD_WAIT] = vorn_cmd_wait,
	[VORN_CMD_GET_STATUS] = vorn_cmd_get_status,
	[VORN_CMD_IMPORT_INDV] = vorn_cmd_import_one,
	[VORN_CMD_IMPORT_ARR] = vorn_cmd_import_array,
	[VORN_CMD_GET_FD] = vorn_cmd_get_fd,
	[VORN_CMD_CLIENT_INIT] = vorn_cmd_client_init,
};

/**
 * vorn_ioctl_envelope() - the one entry of every command
 * @c: the client of the file
 * @uenv: the envelope naming the command, its payload's size and address
 *
 * Checks the envelope, copies the payload in once and hands it to the command's
 * handler.
 *
 * Return: the handler's result; -EFAULT for an envelope or payload that cannot be
 * read, -EINVAL for a malformed envelope, -EPERM before client-init.
 */
long vorn_ioctl_envelope(struct vorn_client *c, struct vorn_envelope __user *uenv)
{
	struct vorn_envelope env;
	struct vorn_call call;

	if (copy_from_user(&env, uenv, sizeof(env)))
		return -EFAULT;
	if (env.reserved || env.cmd >= VORN_CMD_COUNT)
		return -EINVAL;
	env.cmd = array_index_nospec(env.cmd, VORN_CMD_COUNT);
	if (!vorn_sizes[env.cmd] || env.size != vorn_sizes[env.cmd] ||
	    !env.payload)
		return -EINVAL;
	/* Pairs with the release in client-init. */
	if (env.cmd != VORN_CMD_CLIENT_INIT && !smp_load_acquire(&c->initialized))
		return -EPERM;
	call.client = c;
	call.payload = u64_to_user_ptr(env.payload);
	call.envelope = uenv;
	call.size = env.size;
	if (copy_from_user(&call.p, call.payload, env.size))
		return -EFAULT;
	memcpy(&call.sent, &call.p, env.size);
	return vorn_handlers[env.cmd](&call);
}
