"""q9run: boots a q9boot image on an emulated board under QEMU and tells
what happened. The q9boot-qemu command and the emulator tests both use it.

Modules, one job each:
  locate     where the firmware, QEMU's firmwares and the version are
  params     the test firmware's run parameter block
  boards     QEMU command lines for zcu102, virt-uboot and virt-edk2
  supervise  running QEMU: keys, timeouts, always killing it
  outcomes   reading the serial log: the end of a run and its exit status
  escapes    terminal escape sequences out of serial text
  cli        the q9boot-qemu command
Python 3 standard library only.
"""
