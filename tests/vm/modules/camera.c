// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for each camera module the loader reloads (cam_cdi_tsc, the
 * sensor modules, the serializer and the two deserializers). The build
 * copies this file once per module name; KBUILD_MODNAME tells them apart in
 * the kernel log. The deserializers (built with KOVA_DESERIALIZER) take the
 * int parameter sync_mode like the real ones and log what they received.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/kernel.h>
#include <linux/module.h>

#ifdef KOVA_DESERIALIZER
static int sync_mode;
module_param(sync_mode, int, 0444);
MODULE_PARM_DESC(sync_mode, "frame sync mode: 0, 1 or 2");
#endif

static int __init camera_init(void)
{
#ifdef KOVA_DESERIALIZER
	if (sync_mode < 0 || sync_mode > 2) {
		pr_info("rejected sync_mode=%d\n", sync_mode);
		return -EINVAL;
	}
	pr_info("loaded sync_mode=%d\n", sync_mode);
#else
	pr_info("loaded\n");
#endif
	return 0;
}

static void __exit camera_exit(void)
{
	pr_info("unloaded\n");
}

module_init(camera_init);
module_exit(camera_exit);
MODULE_DESCRIPTION("KOVA-T camera module stand-in for tests");
MODULE_LICENSE("GPL");
