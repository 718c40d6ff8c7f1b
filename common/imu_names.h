// The names the IMU programs share: where the daemon listens, where the IMU
// driver publishes its devices, and the attributes of each device. The
// daemon, imu_ctl and driver_loader all take them from here.
#pragma once

namespace kova {

// The daemon's control socket.
constexpr char kSocketPath[] = "/tmp/imu_daemon.sock";
// The account imu_daemon.service runs the daemon as (the package makes it:
// packaging/sysusers.d/kova-t-drivers.conf).
constexpr char kDaemonAccount[] = "_kova-imu";

// The IMU driver's class directory, and the name prefix of its device
// entries spsc_bmi<N>.
constexpr char kClassDirectory[] = "/sys/devices/virtual/bmi_spsc";
constexpr char kDevicePrefix[] = "spsc_bmi";

// A device's attributes.
namespace attribute {
constexpr char kAccelRange[] = "accel_range";
constexpr char kGyroRange[] = "gyro_range";
constexpr char kAccelFrequency[] = "accel_frequency";
constexpr char kGyroFrequency[] = "gyro_frequency";
constexpr char kTimerControl[] = "timer_control";
}  // namespace attribute

// Every attribute, in the order the start-up configuration writes them and
// timer_control last.
constexpr const char* kAttributes[] = {attribute::kAccelRange, attribute::kGyroRange,
                                       attribute::kAccelFrequency, attribute::kGyroFrequency,
                                       attribute::kTimerControl};

}  // namespace kova
