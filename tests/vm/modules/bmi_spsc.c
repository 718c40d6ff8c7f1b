// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for the KOVA-T IMU driver, for running driver_loader and
 * imu_daemon against a real kernel without the hardware.
 *
 * Publishes the class "bmi_spsc" with devices spsc_bmi0 .. spsc_bmi<count-1>
 * under /sys/devices/virtual/bmi_spsc, each with the five attributes the
 * programs use. Stores take decimal integers within what a BMI088 offers and
 * fail everything else with -EINVAL. timer_control behaves like a hardware
 * timer: a store takes effect timer_latency_us later, 2 ms by default (until
 * then the attribute shows the old value), and while a device's timer runs the module holds a
 * reference on itself, so that rmmod refuses it ("Module bmi_spsc is in use")
 * until every timer is back at 0.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/device.h>
#include <linux/hrtimer.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/sysfs.h>
#include <linux/timer.h>

static unsigned int count = 2;
module_param(count, uint, 0444);
MODULE_PARM_DESC(count, "number of IMU devices spsc_bmi0 .. spsc_bmi<count-1> (at most 64)");

/* Writable at run time through /sys/module/bmi_spsc/parameters/, so that a
 * test can make the hardware slow to stop a timer. */
static unsigned int timer_latency_us = 2000;
module_param(timer_latency_us, uint, 0644);
MODULE_PARM_DESC(timer_latency_us, "delay before a timer_control store takes effect");

#define BMI_MAX_DEVICES 64
#define BMI_SAMPLE_PERIOD_MS 10

struct bmi_dev {
	struct device *dev;
	int index;
	spinlock_t lock; /* the fields below */
	int accel_range;
	int gyro_range;
	int accel_frequency;
	int gyro_frequency;
	int timer_control;   /* the value in effect, what a read shows */
	int timer_pending;   /* the value stored last, in effect after the latency */
	bool holds_module;   /* a running timer pins the module */
	unsigned long samples;
	struct hrtimer latency;    /* applies timer_pending */
	struct timer_list sampler; /* the running "hardware" timer */
};

static struct class *bmi_class;
static struct bmi_dev *bmi_devs[BMI_MAX_DEVICES];
static unsigned int bmi_count;

static void bmi_sample(struct timer_list *t)
{
	struct bmi_dev *b = from_timer(b, t, sampler);
	unsigned long flags;
	bool again;

	spin_lock_irqsave(&b->lock, flags);
	b->samples++;
	again = b->timer_control != 0;
	spin_unlock_irqrestore(&b->lock, flags);
	if (again)
		mod_timer(&b->sampler, jiffies + msecs_to_jiffies(BMI_SAMPLE_PERIOD_MS));
}

static enum hrtimer_restart bmi_apply_timer(struct hrtimer *h)
{
	struct bmi_dev *b = container_of(h, struct bmi_dev, latency);
	unsigned long flags;
	bool start = false, stop = false;
	int value;

	spin_lock_irqsave(&b->lock, flags);
	value = b->timer_pending;
	b->timer_control = value;
	if (value != 0 && !b->holds_module) {
		__module_get(THIS_MODULE);
		b->holds_module = true;
		start = true;
	} else if (value == 0 && b->holds_module) {
		b->holds_module = false;
		stop = true;
	}
	spin_unlock_irqrestore(&b->lock, flags);

	if (start) {
		mod_timer(&b->sampler, jiffies + msecs_to_jiffies(BMI_SAMPLE_PERIOD_MS));
		pr_info("spsc_bmi%d: timer started (%d)\n", b->index, value);
	}
	if (stop) {
		pr_info("spsc_bmi%d: timer stopped\n", b->index);
		module_put(THIS_MODULE);
	}
	return HRTIMER_NORESTART;
}

struct bmi_attr_range {
	const char *name;
	size_t offset;
	int min, max;
};

/* accel: 3/6/12/24 g; gyro: 2000/1000/500/250/125 dps; output data rates in Hz. */
static const struct bmi_attr_range bmi_ranges[] = {
	{ "accel_range", offsetof(struct bmi_dev, accel_range), 0, 3 },
	{ "gyro_range", offsetof(struct bmi_dev, gyro_range), 0, 4 },
	{ "accel_frequency", offsetof(struct bmi_dev, accel_frequency), 12, 1600 },
	{ "gyro_frequency", offsetof(struct bmi_dev, gyro_frequency), 100, 2000 },
	{ "timer_control", offsetof(struct bmi_dev, timer_pending), 0, 1 },
};

static const struct bmi_attr_range *bmi_range_of(const char *name)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(bmi_ranges); i++)
		if (!strcmp(bmi_ranges[i].name, name))
			return &bmi_ranges[i];
	return NULL;
}

static ssize_t bmi_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct bmi_dev *b = dev_get_drvdata(dev);
	const struct bmi_attr_range *r = bmi_range_of(attr->attr.name);
	unsigned long flags;
	size_t offset;
	int value;

	if (!r)
		return -EIO;
	/* timer_control shows the value in effect, not the one just stored. */
	offset = strcmp(r->name, "timer_control") ? r->offset : offsetof(struct bmi_dev, timer_control);
	spin_lock_irqsave(&b->lock, flags);
	value = *(int *)((char *)b + offset);
	spin_unlock_irqrestore(&b->lock, flags);
	return sysfs_emit(buf, "%d\n", value);
}

static ssize_t bmi_store(struct device *dev, struct device_attribute *attr,
			 const char *buf, size_t len)
{
	struct bmi_dev *b = dev_get_drvdata(dev);
	const struct bmi_attr_range *r = bmi_range_of(attr->attr.name);
	unsigned long flags;
	int value, err;

	if (!r)
		return -EIO;
	err = kstrtoint(buf, 10, &value); /* decimal, one trailing newline allowed */
	if (err || value < r->min || value > r->max) {
		pr_info("spsc_bmi%d: %s store \"%.*s\" rejected\n", b->index, r->name,
			(int)strcspn(buf, "\n"), buf);
		return -EINVAL;
	}
	spin_lock_irqsave(&b->lock, flags);
	*(int *)((char *)b + r->offset) = value;
	spin_unlock_irqrestore(&b->lock, flags);
	pr_info("spsc_bmi%d: %s store %d\n", b->index, r->name, value);
	if (r->offset == offsetof(struct bmi_dev, timer_pending))
		hrtimer_start(&b->latency, ns_to_ktime((u64)READ_ONCE(timer_latency_us) * NSEC_PER_USEC),
			      HRTIMER_MODE_REL);
	return len;
}

static DEVICE_ATTR(accel_range, 0644, bmi_show, bmi_store);
static DEVICE_ATTR(gyro_range, 0644, bmi_show, bmi_store);
static DEVICE_ATTR(accel_frequency, 0644, bmi_show, bmi_store);
static DEVICE_ATTR(gyro_frequency, 0644, bmi_show, bmi_store);
static DEVICE_ATTR(timer_control, 0644, bmi_show, bmi_store);

static struct attribute *bmi_attrs[] = {
	&dev_attr_accel_range.attr,
	&dev_attr_gyro_range.attr,
	&dev_attr_accel_frequency.attr,
	&dev_attr_gyro_frequency.attr,
	&dev_attr_timer_control.attr,
	NULL,
};
ATTRIBUTE_GROUPS(bmi);

static void bmi_destroy(struct bmi_dev *b)
{
	device_unregister(b->dev); /* no store can start after this */
	hrtimer_cancel(&b->latency);
	del_timer_sync(&b->sampler);
	pr_info("spsc_bmi%d: removed after %lu samples\n", b->index, b->samples);
	kfree(b);
}

static int __init bmi_spsc_init(void)
{
	unsigned int i;
	int err;

	if (count > BMI_MAX_DEVICES)
		return -EINVAL;
	bmi_class = class_create(THIS_MODULE, "bmi_spsc");
	if (IS_ERR(bmi_class))
		return PTR_ERR(bmi_class);
	bmi_class->dev_groups = bmi_groups;

	for (i = 0; i < count; i++) {
		struct bmi_dev *b = kzalloc(sizeof(*b), GFP_KERNEL);

		if (!b) {
			err = -ENOMEM;
			goto fail;
		}
		b->index = i;
		spin_lock_init(&b->lock);
		/* Power-on values of the sensor: 6 g, 2000 dps, 100 Hz. */
		b->accel_range = 1;
		b->gyro_range = 0;
		b->accel_frequency = 100;
		b->gyro_frequency = 100;
		hrtimer_init(&b->latency, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		b->latency.function = bmi_apply_timer;
		timer_setup(&b->sampler, bmi_sample, 0);
		b->dev = device_create(bmi_class, NULL, MKDEV(0, 0), b, "spsc_bmi%u", i);
		if (IS_ERR(b->dev)) {
			err = PTR_ERR(b->dev);
			kfree(b);
			goto fail;
		}
		bmi_devs[i] = b;
		bmi_count = i + 1;
	}
	pr_info("loaded with %u devices\n", bmi_count);
	return 0;

fail:
	while (bmi_count > 0)
		bmi_destroy(bmi_devs[--bmi_count]);
	class_destroy(bmi_class);
	return err;
}

static void __exit bmi_spsc_exit(void)
{
	/* Every timer is stopped: a running one would have kept the module in. */
	while (bmi_count > 0)
		bmi_destroy(bmi_devs[--bmi_count]);
	class_destroy(bmi_class);
	pr_info("unloaded\n");
}

module_init(bmi_spsc_init);
module_exit(bmi_spsc_exit);
MODULE_DESCRIPTION("KOVA-T IMU driver stand-in for tests");
MODULE_LICENSE("GPL");
