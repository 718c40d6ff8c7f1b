// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for the BMI088 sensor module that the loader inserts beside
 * bmi_spsc. It holds nothing; it only marks its load and unload in the
 * kernel log, so that tests can see the order the kernel saw.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/kernel.h>
#include <linux/module.h>

static int __init bmi088_init(void)
{
	pr_info("loaded\n");
	return 0;
}

static void __exit bmi088_exit(void)
{
	pr_info("unloaded\n");
}

module_init(bmi088_init);
module_exit(bmi088_exit);
MODULE_DESCRIPTION("BMI088 sensor module stand-in for tests");
MODULE_LICENSE("GPL");
