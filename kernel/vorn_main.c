// SPDX-License-Identifier: GPL-2.0-only
/*
 * vorn: a driver of synchronisation objects behind the misc device /dev/vorn_device.
 *
 * One client per open file. Its descriptor takes one ioctl, VORN_PRIVATE_IOCTL; poll
 * reports EPOLLPRI while completion records are queued, and read returns one 40-byte
 * record, or 0 at once when none is queued.
 */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/rcupdate.h>
#include <linux/seq_file.h>

#include "vorn.h"

#define CREATE_TRACE_POINTS
#include "vorn_trace.h"

struct vorn_counters vorn_counters;
static struct dentry *vorn_debugfs;

static int vorn_open(struct inode *inode, struct file *file)
{
	struct vorn_client *c;

	if ((file->f_flags & O_ACCMODE) != O_RDWR)
		return -EACCES;
	c = vorn_client_new();
	if (!c)
		return -ENOMEM;
	file->private_data = c;
	/* Concurrent reads then share no file position to race on. */
	return stream_open(inode, file);
}

static int vorn_release(struct inode *inode, struct file *file)
{
	vorn_client_close(file->private_data);
	return 0;
}

static __poll_t vorn_poll(struct file *file, poll_table *wait)
{
	struct vorn_client *c = file->private_data;

	poll_wait(file, &c->pollwq, wait);
	return vorn_records_pending(c) ? EPOLLPRI : 0;
}

static ssize_t vorn_read(struct file *file, char __user *buf, size_t count,
			 loff_t *pos)
{
	if (count < sizeof(struct vorn_record))
		return -EINVAL;
	return vorn_records_read(file->private_data, buf);
}

static long vorn_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (cmd != VORN_PRIVATE_IOCTL)
		return -ENOTTY;
	return vorn_ioctl_envelope(file->private_data, (void __user *)arg);
}

static const struct file_operations vorn_fops = {
	.owner = THIS_MODULE,
	.open = vorn_open,
	.release = vorn_release,
	.poll = vorn_poll,
	.read = vorn_read,
	.unlocked_ioctl = vorn_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
};

static struct miscdevice vorn_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "vorn_device",
	.fops = &vorn_fops,
};

static int vorn_counters_show(struct seq_file *m, void *unused)
{
	/* Objects whose last reference went are counted as freed, not as pending. */
	vorn_object_flush();
	seq_printf(m, "objects %d\n", atomic_read(&vorn_counters.objects));
	seq_printf(m, "clients %d\n", atomic_read(&vorn_counters.clients));
	seq_printf(m, "handles %d\n", atomic_read(&vorn_counters.handles));
	seq_printf(m, "registrations %d\n",
		   atomic_read(&vorn_counters.registrations));
	seq_printf(m, "fence_files %d\n",
		   atomic_read(&vorn_counters.fence_files));
	seq_printf(m, "merge_links %d\n",
		   atomic_read(&vorn_counters.merge_links));
	seq_printf(m, "timers %d\n", atomic_read(&vorn_counters.timers));
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(vorn_counters);

/* Every client with its handles and armed registrations, then every live object. */
static int vorn_state_show(struct seq_file *m, void *unused)
{
	vorn_clients_show(m);
	vorn_objects_show(m);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(vorn_state);

static int __init vorn_init(void)
{
	int ret = vorn_objects_init();

	if (ret)
		return ret;
	ret = misc_register(&vorn_misc);
	if (ret) {
		vorn_objects_exit();
		return ret;
	}
	vorn_debugfs = debugfs_create_dir("vorn", NULL);
	debugfs_create_file("counters", 0444, vorn_debugfs, NULL,
			    &vorn_counters_fops);
	debugfs_create_file("state", 0400, vorn_debugfs, NULL, &vorn_state_fops);
	return 0;
}

static void __exit vorn_exit(void)
{
	debugfs_remove_recursive(vorn_debugfs);
	misc_deregister(&vorn_misc);
	/* Time-outs still expiring (softirq) drop their last references first. */
	synchronize_rcu();
	vorn_objects_exit();
	if (atomic_read(&vorn_counters.objects) ||
	    atomic_read(&vorn_counters.clients) ||
	    atomic_read(&vorn_counters.registrations))
		pr_err("vorn: leak at unload: %d objects, %d clients, %d registrations\n",
		       atomic_read(&vorn_counters.objects),
		       atomic_read(&vorn_counters.clients),
		       atomic_read(&vorn_counters.registrations));
	xa_destroy(&vorn_fences);
}

module_init(vorn_init);
module_exit(vorn_exit);
MODULE_DESCRIPTION("vorn synchronisation objects");
MODULE_LICENSE("GPL");
