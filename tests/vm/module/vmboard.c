// SPDX-License-Identifier: GPL-2.0
/*
 * The recorder's board drivers that a stock kernel lacks, for the VM: the
 * kernel texts /proc/board_type, /proc/uboot_rev and /proc/env (written once
 * by the VM's init from the board, then read as the board's), the reset
 * controller /proc/rmc/test, and the NVRAM and misc drivers /dev/hal_nvram
 * and /dev/hal_misc with their requests and record layouts.
 *
 * A reset request ('r' first) is not carried out: the VM must read its flash
 * back first, as nandsim's flash dies with the machine. The writer is held
 * (killable) as a reset would stop it, and /proc/vmboard/reset, which blocks
 * until then, tells the VM's scenario that the reset came. /proc/vmboard/nvram
 * lists the NVRAM variables set (NAME=VALUE a line); /proc/vmboard/parttable
 * takes the misc driver's table ("NAME DEVICE" a line).
 */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#define NVRAM_SET 0x40615
#define PART_LOOKUP 0x40D02
#define RECORD_SIZE 5184
#define NVRAM_NAME 64
#define NVRAM_VALUE 5120
#define MISC_NAME_AT 4
#define MISC_NAME 36
#define MISC_ANSWER_AT 40
#define TEXT_MAX 4096

static DEFINE_MUTEX(lock);
static DECLARE_WAIT_QUEUE_HEAD(reset_wait);
static bool reset_requested;

struct text {
	const char *name;
	char *data;
	size_t len;
};
static struct text texts[] = { { "board_type" }, { "uboot_rev" }, { "env" },
			       { "vmboard/parttable" } };
#define PARTTABLE (&texts[3])

struct nvram_var {
	struct list_head list;
	char name[NVRAM_NAME];
	char *value;
};
static LIST_HEAD(nvram);

static int text_show(struct seq_file *m, void *v)
{
	struct text *t = m->private;

	mutex_lock(&lock);
	if (t->data)
		seq_write(m, t->data, t->len);
	mutex_unlock(&lock);
	return 0;
}

static int text_open(struct inode *inode, struct file *file)
{
	return single_open(file, text_show, pde_data(inode));
}

static ssize_t text_write(struct file *file, const char __user *buf, size_t len,
			  loff_t *pos)
{
	struct text *t = pde_data(file_inode(file));
	char *data;

	if (len > TEXT_MAX)
		return -EINVAL;
	data = memdup_user(buf, len);
	if (IS_ERR(data))
		return PTR_ERR(data);
	mutex_lock(&lock);
	kfree(t->data);
	t->data = data;
	t->len = len;
	mutex_unlock(&lock);
	return len;
}

static const struct proc_ops text_ops = {
	.proc_open = text_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
	.proc_write = text_write,
};

static ssize_t rmc_write(struct file *file, const char __user *buf, size_t len,
			 loff_t *pos)
{
	char c;

	if (len == 0)
		return 0;
	if (get_user(c, buf))
		return -EFAULT;
	if (c != 'r')
		return len;
	pr_info("vmboard: reset requested\n");
	WRITE_ONCE(reset_requested, true);
	wake_up_all(&reset_wait);
	/* A reset never returns to its writer. */
	wait_event_killable(reset_wait, false);
	return -EINTR;
}

static const struct proc_ops rmc_ops = {
	.proc_write = rmc_write,
	.proc_lseek = noop_llseek,
};

static ssize_t reset_read(struct file *file, char __user *buf, size_t len,
			  loff_t *pos)
{
	static const char text[] = "reset\n";

	if (*pos > 0)
		return 0;
	if (wait_event_interruptible(reset_wait, READ_ONCE(reset_requested)))
		return -EINTR;
	len = min(len, sizeof(text) - 1);
	if (copy_to_user(buf, text, len))
		return -EFAULT;
	*pos = len;
	return len;
}

static const struct proc_ops reset_ops = {
	.proc_read = reset_read,
	.proc_lseek = noop_llseek,
};

static int nvram_show(struct seq_file *m, void *v)
{
	struct nvram_var *var;

	mutex_lock(&lock);
	list_for_each_entry(var, &nvram, list)
		seq_printf(m, "%s=%s\n", var->name, var->value);
	mutex_unlock(&lock);
	return 0;
}

static int nvram_open(struct inode *inode, struct file *file)
{
	return single_open(file, nvram_show, NULL);
}

static const struct proc_ops nvram_list_ops = {
	.proc_open = nvram_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static long nvram_set(char *rec)
{
	char *name = rec, *value = rec + NVRAM_NAME;
	struct nvram_var *var;

	name[NVRAM_NAME - 1] = '\0';
	value[NVRAM_VALUE - 1] = '\0';
	if (!name[0] || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, ".."))
		return -EINVAL;
	value = kstrdup(value, GFP_KERNEL);
	if (!value)
		return -ENOMEM;
	mutex_lock(&lock);
	list_for_each_entry(var, &nvram, list) {
		if (!strcmp(var->name, name)) {
			kfree(var->value);
			var->value = value;
			mutex_unlock(&lock);
			return 0;
		}
	}
	var = kzalloc(sizeof(*var), GFP_KERNEL);
	if (!var) {
		mutex_unlock(&lock);
		kfree(value);
		return -ENOMEM;
	}
	strscpy(var->name, name, sizeof(var->name));
	var->value = value;
	list_add_tail(&var->list, &nvram);
	mutex_unlock(&lock);
	return 0;
}

/* The device of NAME in the table's "NAME DEVICE" lines, into answer. */
static long part_lookup(char *rec)
{
	char *name = rec + MISC_NAME_AT, *answer = rec + MISC_ANSWER_AT;
	const char *line, *end;
	size_t n;
	long ret = -ENOENT;

	name[MISC_NAME - 1] = '\0';
	n = strlen(name);
	mutex_lock(&lock);
	for (line = PARTTABLE->data; line && line < PARTTABLE->data + PARTTABLE->len;
	     line = end + 1) {
		end = memchr(line, '\n', PARTTABLE->data + PARTTABLE->len - line);
		if (!end)
			end = PARTTABLE->data + PARTTABLE->len;
		if (end - line > n + 1 && !memcmp(line, name, n) && line[n] == ' ' &&
		    end - line - n - 1 < RECORD_SIZE - MISC_ANSWER_AT) {
			memcpy(answer, line + n + 1, end - line - n - 1);
			answer[end - line - n - 1] = '\0';
			ret = 0;
			break;
		}
	}
	mutex_unlock(&lock);
	return ret;
}

static long hal_ioctl(struct file *file, unsigned int cmd, unsigned long arg,
		      unsigned int want, long (*handle)(char *))
{
	char *rec;
	long ret;

	if (cmd != want)
		return -ENOTTY;
	rec = memdup_user((void __user *)arg, RECORD_SIZE);
	if (IS_ERR(rec))
		return PTR_ERR(rec);
	ret = handle(rec);
	if (ret == 0 && want == PART_LOOKUP &&
	    copy_to_user((void __user *)arg, rec, RECORD_SIZE))
		ret = -EFAULT;
	kfree(rec);
	return ret;
}

static long nvram_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return hal_ioctl(file, cmd, arg, NVRAM_SET, nvram_set);
}

static long misc_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return hal_ioctl(file, cmd, arg, PART_LOOKUP, part_lookup);
}

static const struct file_operations nvram_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = nvram_ioctl,
};
static const struct file_operations misc_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = misc_ioctl,
};
static struct miscdevice nvram_dev = { MISC_DYNAMIC_MINOR, "hal_nvram", &nvram_fops };
static struct miscdevice misc_dev = { MISC_DYNAMIC_MINOR, "hal_misc", &misc_fops };

static struct proc_dir_entry *rmc_dir, *vm_dir;

static void vmboard_remove(void)
{
	struct nvram_var *var, *next;
	size_t i;

	remove_proc_subtree("vmboard", NULL);
	remove_proc_subtree("rmc", NULL);
	for (i = 0; i < ARRAY_SIZE(texts) - 1; i++)
		remove_proc_entry(texts[i].name, NULL);
	for (i = 0; i < ARRAY_SIZE(texts); i++)
		kfree(texts[i].data);
	list_for_each_entry_safe(var, next, &nvram, list) {
		kfree(var->value);
		kfree(var);
	}
}

static int __init vmboard_init(void)
{
	size_t i;
	int ret;

	rmc_dir = proc_mkdir("rmc", NULL);
	vm_dir = proc_mkdir("vmboard", NULL);
	if (!rmc_dir || !vm_dir || !proc_create("test", 0200, rmc_dir, &rmc_ops) ||
	    !proc_create("reset", 0400, vm_dir, &reset_ops) ||
	    !proc_create("nvram", 0444, vm_dir, &nvram_list_ops))
		goto fail;
	for (i = 0; i < ARRAY_SIZE(texts); i++)
		if (!proc_create_data(texts[i].name, 0644, NULL, &text_ops, &texts[i]))
			goto fail;
	ret = misc_register(&nvram_dev);
	if (ret)
		goto fail_ret;
	ret = misc_register(&misc_dev);
	if (ret) {
		misc_deregister(&nvram_dev);
		goto fail_ret;
	}
	return 0;
fail:
	ret = -ENOMEM;
fail_ret:
	vmboard_remove();
	return ret;
}

static void __exit vmboard_exit(void)
{
	misc_deregister(&misc_dev);
	misc_deregister(&nvram_dev);
	vmboard_remove();
}

module_init(vmboard_init);
module_exit(vmboard_exit);
MODULE_DESCRIPTION("The recorder's board drivers for the VM");
MODULE_LICENSE("GPL");
