# What `./q9 run` builds, what `cmake --install` installs and the Debian
# package that `./q9 package` (or `make package`) makes. Included by the host
# tree; the AArch64 artefacts come from the external project's binary dir, by
# path.
#
# Installed layout (prefix /usr in the package):
#   bin/q9image, bin/q9boot-qemu
#   lib/q9boot/bootstrap.efi, bootstrap.elf  the ZynqMP loader
#   lib/q9boot/bootstrap-generic.efi, .elf   the loader for machines whose UEFI firmware describes them
#   lib/q9boot/VERSION
#   lib/q9boot/firmware/fw.elf          the emulated board's test firmware
#   lib/q9boot/runner/q9run/            the runner's Python package
#   include/q9boot/                     the layouts in C, for kernels in C
#   share/q9boot/examples/              stand-in payloads per board, the example kernel
#   share/doc/q9boot/, share/man/       guides and manual pages

set(Q9_ARM64_LOADER ${ARM64_BINARY_DIR}/pkg/bootstrap/server)
set(Q9_ARM64_FIRMWARE ${ARM64_BINARY_DIR}/test-firmware/zcu102/fw.elf)
set(Q9_ARM64_PAYLOADS ${ARM64_BINARY_DIR}/payloads)
set(Q9_ARM64_EXAMPLES ${ARM64_BINARY_DIR}/examples)
set(Q9_RUNNER_SCRIPT ${PROJECT_SOURCE_DIR}/tools/q9boot-qemu)
set(Q9_RUNNER_PACKAGE ${PROJECT_SOURCE_DIR}/tools/q9run)

# The demo of `./q9 run`: the image tool and, of the AArch64 tree, only the
# loader, the test firmware and the ZCU102 stand-in payloads.
ExternalProject_Add_StepTargets(arm64 configure)
add_custom_target(demo
  COMMAND ${CMAKE_COMMAND} --build ${ARM64_BINARY_DIR} --target
          bootstrap fw.elf zcu102-kernel zcu102-root-pager zcu102-root-task
  USES_TERMINAL)
add_dependencies(demo arm64-configure q9image)
# Everything that is installed, without the sanitizer and fuzz sub-builds;
# `install` and `package` build nothing themselves (`./q9 package` builds
# this first), so that packaging never waits for those sub-builds.
add_custom_target(product)
add_dependencies(product arm64 q9image)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS q9image RUNTIME DESTINATION bin)
install(FILES ${Q9_ARM64_LOADER}/bootstrap.efi ${Q9_ARM64_LOADER}/bootstrap.elf
              ${Q9_ARM64_LOADER}/bootstrap-generic.efi ${Q9_ARM64_LOADER}/bootstrap-generic.elf
              ${PROJECT_SOURCE_DIR}/VERSION
        DESTINATION lib/q9boot)
install(FILES ${Q9_ARM64_FIRMWARE} DESTINATION lib/q9boot/firmware)

# The runner: tools/q9boot-qemu with its package tools/q9run.
install(PROGRAMS ${Q9_RUNNER_SCRIPT} DESTINATION bin)
install(DIRECTORY ${Q9_RUNNER_PACKAGE} DESTINATION lib/q9boot/runner
        PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)

foreach(board zcu102 virt generic)
  install(FILES ${Q9_ARM64_PAYLOADS}/${board}/kernel.elf
                ${Q9_ARM64_PAYLOADS}/${board}/root-pager.elf
                ${Q9_ARM64_PAYLOADS}/${board}/root-task.elf
          DESTINATION share/q9boot/examples/${board})
endforeach()
# The example kernel: its sources as a template, and the ZCU102 build of it.
install(FILES ${PROJECT_SOURCE_DIR}/examples/hello-kernel/entry.S
              ${PROJECT_SOURCE_DIR}/examples/hello-kernel/hello.c
              ${PROJECT_SOURCE_DIR}/examples/hello-kernel/hello.lds
              ${PROJECT_SOURCE_DIR}/examples/hello-kernel/Makefile
              ${Q9_ARM64_EXAMPLES}/hello-kernel/hello-kernel.elf
        DESTINATION share/q9boot/examples/hello-kernel)

# The layout headers in their C form, made in the AArch64 tree (examples/).
set(Q9_PUBLIC_HEADERS kip_layout.h kernel_options_layout.h mbi_layout.h)
list(TRANSFORM Q9_PUBLIC_HEADERS PREPEND ${Q9_ARM64_EXAMPLES}/include/q9boot/)
install(FILES ${Q9_PUBLIC_HEADERS} DESTINATION include/q9boot)

file(GLOB Q9_GUIDES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${Q9_GUIDES} DESTINATION share/doc/q9boot)
# The manual pages, made from their Markdown sources in man/.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(Q9_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(Q9_MAN_PAGES)
foreach(page q9image.1 q9boot-qemu.1 q9boot.7)
  add_custom_command(OUTPUT ${Q9_MAN_DIR}/${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${Q9_MAN_DIR}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/md2man.py
            ${PROJECT_SOURCE_DIR}/man/${page}.md ${Q9_MAN_DIR}/${page} ${PROJECT_VERSION}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.md ${PROJECT_SOURCE_DIR}/tools/md2man.py
    COMMENT "Making the manual page ${page}")
  list(APPEND Q9_MAN_PAGES ${Q9_MAN_DIR}/${page})
endforeach()
add_custom_target(manpages ALL DEPENDS ${Q9_MAN_PAGES})
add_dependencies(product manpages)
install(FILES ${Q9_MAN_DIR}/q9image.1 ${Q9_MAN_DIR}/q9boot-qemu.1 DESTINATION share/man/man1)
install(FILES ${Q9_MAN_DIR}/q9boot.7 DESTINATION share/man/man7)

# The Debian package. q9image is the only host program; its libraries are in
# every Debian system, so the dependencies are written out rather than
# computed (that would need dpkg-dev on the build machine).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME q9boot)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "q9boot developers <q9boot@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "UEFI boot loader of the Q9 microkernel system for the ZynqMP board")
set(CPACK_PACKAGE_DESCRIPTION
    "q9boot starts the Q9 microkernel, its root pager and root task on a ZCU102 board.
This package holds the unfilled loader, the image tool q9image, the runner
q9boot-qemu with a test firmware for the emulated ZCU102, example payloads,
the layout headers for kernels written in C, guides and manual pages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, python3 (>= 3.9), qemu-system-arm")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "u-boot-qemu, qemu-efi-aarch64")
# The AArch64 files are not host binaries: no stripping of bootstrap.elf (gdb
# wants its symbols) and no architecture check by tools that look at them.
set(CPACK_STRIP_FILES OFF)
include(CPack)
