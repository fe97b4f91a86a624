# What `./q9 run` builds, what `cmake --install` installs and the Debian
# package that `./q9 package` (or `make package`) makes. Included by the host
# tree; the AArch64 artefacts come from the external project's binary dir, by
# path.
#
# Installed layout (prefix /usr in the package). Every AArch64 file lies
# under lib/q9boot, as Debian's firmware packages keep theirs under /usr/lib:
#   bin/q9image, bin/q9boot-qemu
#   lib/q9boot/bootstrap.efi, bootstrap.elf  the ZynqMP loader
#   lib/q9boot/bootstrap-generic.efi, .elf   the loader for machines whose UEFI firmware describes them
#   lib/q9boot/VERSION
#   lib/q9boot/q9image-plan             the planned boot of `q9image plan`
#   lib/q9boot/firmware/fw.elf          the emulated board's test firmware
#   lib/q9boot/firmware/virt-*.map, .dtb the virt boards' firmwares as recorded, for the plan
#   lib/q9boot/examples/<board>/        stand-in payloads per board
#   lib/q9boot/examples/hello-kernel/   the example kernel, built
#   lib/q9boot/runner/q9run/            the runner's Python package
#   include/q9boot/                     the layouts in C and board_io.h, for kernels in C
#   share/q9boot/examples/hello-kernel/ the example kernel's sources
#   share/doc/q9boot/, share/man/       guides, copyright, changelog; manual pages
#   share/lintian/overrides/q9boot      what lintian is told, with the reasons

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
add_dependencies(product arm64 q9image q9image-plan)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS q9image RUNTIME DESTINATION bin)
# `q9image plan` runs it from here.
install(TARGETS q9image-plan RUNTIME DESTINATION lib/q9boot)
install(FILES ${Q9_ARM64_LOADER}/bootstrap.efi ${Q9_ARM64_LOADER}/bootstrap.elf
              ${Q9_ARM64_LOADER}/bootstrap-generic.efi ${Q9_ARM64_LOADER}/bootstrap-generic.elf
              ${PROJECT_SOURCE_DIR}/VERSION
        DESTINATION lib/q9boot)
install(FILES ${Q9_ARM64_FIRMWARE} DESTINATION lib/q9boot/firmware)
file(GLOB Q9_RECORDED_FIRMWARE ${PROJECT_SOURCE_DIR}/tools/image-tool/plan/firmware/*.map
     ${PROJECT_SOURCE_DIR}/tools/image-tool/plan/firmware/*.dtb
     ${PROJECT_SOURCE_DIR}/tools/image-tool/plan/firmware/board-facts.txt)
install(FILES ${Q9_RECORDED_FIRMWARE} DESTINATION lib/q9boot/firmware)

# The runner: tools/q9boot-qemu with its package tools/q9run.
install(PROGRAMS ${Q9_RUNNER_SCRIPT} DESTINATION bin)
install(DIRECTORY ${Q9_RUNNER_PACKAGE} DESTINATION lib/q9boot/runner
        PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)

foreach(board zcu102 virt generic)
  install(FILES ${Q9_ARM64_PAYLOADS}/${board}/kernel.elf
                ${Q9_ARM64_PAYLOADS}/${board}/root-pager.elf
                ${Q9_ARM64_PAYLOADS}/${board}/root-task.elf
          DESTINATION lib/q9boot/examples/${board})
endforeach()
# The example kernel: its sources as a template, and the ZCU102 build of it.
install(FILES ${PROJECT_SOURCE_DIR}/examples/hello-kernel/entry.S
              ${PROJECT_SOURCE_DIR}/examples/hello-kernel/hello.c
              ${PROJECT_SOURCE_DIR}/examples/hello-kernel/hello.lds
              ${PROJECT_SOURCE_DIR}/examples/hello-kernel/Makefile
        DESTINATION share/q9boot/examples/hello-kernel)
install(FILES ${Q9_ARM64_EXAMPLES}/hello-kernel/hello-kernel.elf
        DESTINATION lib/q9boot/examples/hello-kernel)

# The layout headers in their C form, made in the AArch64 tree (examples/),
# and the board helpers beside them.
set(Q9_PUBLIC_HEADERS kip_layout.h kernel_options_layout.h mbi_layout.h firmware_handover_layout.h
    firmware_tables_layout.h)
list(TRANSFORM Q9_PUBLIC_HEADERS PREPEND ${Q9_ARM64_EXAMPLES}/include/q9boot/)
install(FILES ${Q9_PUBLIC_HEADERS} ${PROJECT_SOURCE_DIR}/examples/include/q9boot/board_io.h
        DESTINATION include/q9boot)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The guides as installed: their paths are those of the installed layout
# (tools/install-docs.py rewrites the source tree's).
# The guides for users; fuzzing.md and performance.md are about working on
# q9boot itself and stay in the sources.
set(Q9_GUIDES usage.md writing-a-kernel.md booting-by-hand.md image-tool.md secure-boot.md
              firmware-notes.md)
list(TRANSFORM Q9_GUIDES PREPEND ${PROJECT_SOURCE_DIR}/docs/)
# The pictures they show are installed beside them.
list(APPEND Q9_GUIDES ${PROJECT_SOURCE_DIR}/docs/plan-example.svg)
set(Q9_DOC_DIR ${PROJECT_BINARY_DIR}/installed-docs)
set(Q9_INSTALLED_GUIDES)
foreach(guide ${PROJECT_SOURCE_DIR}/README.md ${Q9_GUIDES})
  get_filename_component(name ${guide} NAME)
  list(APPEND Q9_INSTALLED_GUIDES ${Q9_DOC_DIR}/${name})
endforeach()
add_custom_command(OUTPUT ${Q9_INSTALLED_GUIDES}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/install-docs.py ${Q9_DOC_DIR}
          ${PROJECT_SOURCE_DIR}/README.md ${Q9_GUIDES}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/install-docs.py ${PROJECT_SOURCE_DIR}/README.md ${Q9_GUIDES}
  COMMENT "Writing the guides for the installed layout")
add_custom_target(installed-docs ALL DEPENDS ${Q9_INSTALLED_GUIDES})
install(FILES ${Q9_INSTALLED_GUIDES} ${PROJECT_SOURCE_DIR}/tools/debian/copyright
        DESTINATION share/doc/q9boot)
# The changelog, compressed the way dpkg-dev compresses it (no name or time
# in the gzip header, so that the package builds the same twice). q9boot is
# its own upstream (a native package: no Debian revision), so Debian's name
# for it is changelog.gz.
set(Q9_CHANGELOG ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${Q9_CHANGELOG}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/tools/debian/changelog > ${Q9_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/debian/changelog VERBATIM)
add_custom_target(debian-changelog ALL DEPENDS ${Q9_CHANGELOG})
install(FILES ${Q9_CHANGELOG} DESTINATION share/doc/q9boot)
install(FILES ${PROJECT_SOURCE_DIR}/tools/debian/lintian-overrides
        DESTINATION share/lintian/overrides RENAME q9boot)
# The manual pages, made from their Markdown sources in man/.
set(Q9_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(Q9_MAN_PAGES)
# Installed compressed, as Debian's manual pages are.
foreach(page q9image.1 q9boot-qemu.1 q9boot.7)
  add_custom_command(OUTPUT ${Q9_MAN_DIR}/${page} ${Q9_MAN_DIR}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${Q9_MAN_DIR}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/md2man.py
            ${PROJECT_SOURCE_DIR}/man/${page}.md ${Q9_MAN_DIR}/${page} ${PROJECT_VERSION}
    COMMAND gzip -9n -c ${Q9_MAN_DIR}/${page} > ${Q9_MAN_DIR}/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.md ${PROJECT_SOURCE_DIR}/tools/md2man.py
    COMMENT "Making the manual page ${page}" VERBATIM)
  list(APPEND Q9_MAN_PAGES ${Q9_MAN_DIR}/${page}.gz)
endforeach()
add_custom_target(manpages ALL DEPENDS ${Q9_MAN_PAGES})
add_dependencies(product manpages installed-docs debian-changelog)
install(FILES ${Q9_MAN_DIR}/q9image.1.gz ${Q9_MAN_DIR}/q9boot-qemu.1.gz DESTINATION share/man/man1)
install(FILES ${Q9_MAN_DIR}/q9boot.7.gz DESTINATION share/man/man7)

# The Debian package. q9image is the only host program; its libraries are in
# every Debian system, so the dependencies are written out rather than
# computed (that would need dpkg-dev on the build machine).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME q9boot)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "q9boot developers <q9boot@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "UEFI boot loader of the Q9 microkernel system for 64-bit Arm")
set(CPACK_PACKAGE_DESCRIPTION
    "q9boot starts the Q9 microkernel, its root pager and root task on a
ZCU102 board, or on any 64-bit Arm machine whose UEFI firmware describes
it. This package holds the two unfilled loaders, the image tool
q9image, the runner q9boot-qemu with a test firmware for the emulated
ZCU102, example payloads, the layout and board headers for kernels
written in C, guides and manual pages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, python3 (>= 3.9), qemu-system-arm")
# The virt boards' firmwares; man-db for the manual pages (a minimal system
# has no man).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "u-boot-qemu, qemu-efi-aarch64, man-db, swtpm, swtpm-tools")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gcc-aarch64-linux-gnu, gdb-multiarch, sbsigntool")
# Strips the host program (its debug information stays in the build); the
# AArch64 files are installed with install(FILES), which never strips, so
# bootstrap.elf keeps its symbols for gdb.
set(CPACK_STRIP_FILES ON)
include(CPack)
