# The loader as a UEFI application for AArch64: the core and the target-only
# sources, linked as a self-relocating shared object with gnu-efi's start-up
# stub (its PE header included) and turned into the PE file by copying the
# two PE sections' bytes. Output: bootstrap.efi (the ZynqMP board) and
# bootstrap-generic.efi (plat-generic), each with its .elf beside it for the
# debugger and its .map.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(TARGET_LD aarch64-linux-gnu-ld REQUIRED)

set(GNU_EFI_LIB_DIR /usr/lib)
set(GNU_EFI_CRT0 ${GNU_EFI_LIB_DIR}/crt0-efi-aarch64.o)
set(LOADER_LDS ${CMAKE_CURRENT_SOURCE_DIR}/src/ARCH-arm64/loader.lds)
# picolibc's release build type, deliberately: its memcpy/memmove/memset are
# the optimised assembly routines, where lib/libc.a has byte loops (see
# docs/performance.md). A cache entry, so that the benchmark can build the
# other one beside it; the stand-in kernel links the same one.
set(PICOLIBC_LIBC ${PICOLIBC_DIR}/lib/release/libc.a CACHE FILEPATH "picolibc C library of the loader")
set(EFI_IMAGE_TOOL ${PROJECT_SOURCE_DIR}/tools/check-efi-image.py)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE GCC_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

set(LOADER_TARGET_FLAGS
  -Os -g
  # Each function and object in its own section, for --gc-sections; hidden
  # symbols need no entry in the global offset table.
  -ffunction-sections -fdata-sections -fvisibility=hidden
  -fpic -fshort-wchar
  # errno lives in the image's one thread-local block (see loader.lds).
  -ftls-model=local-exec -fno-stack-protector -ffreestanding
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  # Address 0 is RAM on the board: a null pointer test must not be optimised away.
  -fno-delete-null-pointer-checks
  # No -mstrict-align: UEFI runs applications with the MMU on and alignment
  # checks off, so unaligned accesses to RAM are fine; device registers are
  # only reached through volatile accesses of their natural size.
  -nostdinc)

# The platform tag (platform name of the KIP and of "q9i:PT") is a setting
# of each image, so its source builds with each board, not with the core.
set(PLATFORM_TAG_SOURCE ${S}/platform_tag.cc)
list(REMOVE_ITEM CORE_SOURCES ${PLATFORM_TAG_SOURCE})
add_library(bootstrap_objs OBJECT ${CORE_SOURCES} ${TARGET_SOURCES})
target_include_directories(bootstrap_objs PRIVATE src)
# C headers only: picolibc first, then the compiler's own (stddef.h, stdarg.h),
# then gnu-efi. No C++ library headers, no host C library.
# Given as plain options: CMake would drop the compiler's own directory as an
# implicit one, which -nostdinc has removed.
foreach(dir ${PICOLIBC_DIR}/include ${GCC_INCLUDE_DIR} /usr/include/efi /usr/include/efi/aarch64)
  list(APPEND LOADER_TARGET_FLAGS "SHELL:-isystem ${dir}")
endforeach()
target_compile_options(bootstrap_objs PRIVATE ${WARN_FLAGS} ${LOADER_TARGET_FLAGS})

# One object library per board: its folder and its platform tag.
set(Q9_GENERIC_PLATFORM_NAME generic CACHE STRING
    "Platform name of bootstrap-generic.efi: the KIP's platform_name and the image's q9i:PT")
set(PLATFORM_NAME_zynqmp zynqmp)
set(PLATFORM_NAME_generic ${Q9_GENERIC_PLATFORM_NAME})
foreach(p ${PLATFORMS})
  string(LENGTH "${PLATFORM_NAME_${p}}" length)
  if(length EQUAL 0 OR length GREATER 15 OR NOT PLATFORM_NAME_${p} MATCHES "^[A-Za-z0-9_.-]+$")
    message(FATAL_ERROR "platform name '${PLATFORM_NAME_${p}}': 1 to 15 letters, digits, '_', '.', '-'")
  endif()
  string(TOUPPER ${p} P)
  if(NOT LOADER_BOARD_${P}_SOURCES)
    message(FATAL_ERROR "board ${p}: no sources in src/plat-${p}/")
  endif()
  add_library(platform_${p}_objs OBJECT ${LOADER_BOARD_${P}_SOURCES} ${PLATFORM_TAG_SOURCE})
  target_include_directories(platform_${p}_objs PRIVATE src)
  target_compile_options(platform_${p}_objs PRIVATE ${WARN_FLAGS} ${LOADER_TARGET_FLAGS})
  target_compile_definitions(platform_${p}_objs PRIVATE Q9_PLATFORM_NAME="${PLATFORM_NAME_${p}}")
endforeach()

# The banner's build line: build number and date, in a header made at every build.
set(BUILD_INFO_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
add_custom_target(build_info
  COMMAND ${CMAKE_COMMAND} -DNUMBER_FILE=${CMAKE_CURRENT_SOURCE_DIR}/BUILD_NUMBER
          -DOUT=${BUILD_INFO_DIR}/build_info.h -P ${CMAKE_CURRENT_SOURCE_DIR}/build_info.cmake
  BYPRODUCTS ${BUILD_INFO_DIR}/build_info.h)
add_dependencies(bootstrap_objs build_info)
target_include_directories(bootstrap_objs PRIVATE ${BUILD_INFO_DIR})

# gnu-efi's libefi brings byte-loop memcpy/memset in the same member as
# InitializeLib; weakened, they give way to picolibc's fast versions.
set(LIBEFI ${CMAKE_CURRENT_BINARY_DIR}/libefi-weak-mem.a)
add_custom_command(OUTPUT ${LIBEFI}
  COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=memcpy --weaken-symbol=memset
          ${GNU_EFI_LIB_DIR}/libefi.a ${LIBEFI}
  DEPENDS ${GNU_EFI_LIB_DIR}/libefi.a
  COMMENT "Weakening memcpy/memset of libefi")

# Links the loader's objects with the given link layout into NAME.elf and
# makes NAME.efi from it: the byte image of the two PE sections from address
# 0, padded to the header's image size (firmware refuses a shorter file),
# then checked.
function(add_efi_image name lds platform)
  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(efi ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${TARGET_LD}
            -nostdlib -shared -Bsymbolic --no-undefined --fatal-warnings
            # One RWX load segment is intended: the PE sections carry the permissions.
            --no-warn-rwx-segments
            --build-id=sha1 --defsym=EFI_SUBSYSTEM=0xa
            -u memcpy -u memset
            # The start-up stub's call of the self-relocation reaches the
            # image check first (fw-uefi/efi_image_check.target.cc).
            --wrap=_relocate
            # Nothing is exported (no dynamic linker reads the image), so
            # unused code and data fall away; printf without floating point.
            --gc-sections --exclude-libs=ALL --defsym=vfprintf=__i_vfprintf
            -T ${lds} -Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map
            ${GNU_EFI_CRT0} $<TARGET_OBJECTS:bootstrap_objs> $<TARGET_OBJECTS:platform_${platform}_objs>
            --start-group ${PICOLIBC_LIBC} ${LIBEFI} ${GNU_EFI_LIB_DIR}/libgnuefi.a ${LIBGCC} --end-group
            -o ${elf}
    DEPENDS bootstrap_objs $<TARGET_OBJECTS:bootstrap_objs> platform_${platform}_objs
            $<TARGET_OBJECTS:platform_${platform}_objs> ${lds} ${LIBEFI}
            ${GNU_EFI_CRT0} ${PICOLIBC_LIBC}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.elf")
  add_custom_command(OUTPUT ${efi}
    COMMAND ${CMAKE_OBJCOPY}
            -j .text -j .dynamic -j .data -j .tdata -j .rela.dyn
            -O binary ${elf} ${efi}.tmp
    COMMAND ${Python3_EXECUTABLE} ${EFI_IMAGE_TOOL} --pad --elf ${elf} ${efi}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${efi}.tmp ${efi}
    DEPENDS ${elf} ${EFI_IMAGE_TOOL}
    COMMENT "Making ${name}.efi")
  add_custom_target(${name} ALL DEPENDS ${efi})
endfunction()

set(BOOTSTRAP_EFI ${CMAKE_CURRENT_BINARY_DIR}/bootstrap.efi)
add_efi_image(bootstrap ${LOADER_LDS} zynqmp)
# The loader for any 64-bit Arm machine whose UEFI firmware describes it
# (plat-generic/).
add_efi_image(bootstrap-generic ${LOADER_LDS} generic)

# For the firmware tests: the same loader with an empty platform table, which
# must end in "No platform found, hangup." on any machine.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LOADER_LDS})
file(READ ${LOADER_LDS} lds_text)
string(REPLACE "KEEP(*(platform_table))" "" lds_without_platforms "${lds_text}")
string(REPLACE "/DISCARD/ :\n  {" "/DISCARD/ :\n  {\n    *(platform_table)"
       lds_without_platforms "${lds_without_platforms}")
string(FIND "${lds_without_platforms}" "*(platform_table)" discarded)
if(lds_without_platforms STREQUAL lds_text OR discarded EQUAL -1)
  message(FATAL_ERROR "loader.lds: platform table or discard list not found")
endif()
set(NOPLATFORM_LDS ${CMAKE_CURRENT_BINARY_DIR}/loader-noplatform.lds)
file(CONFIGURE OUTPUT ${NOPLATFORM_LDS} CONTENT "${lds_without_platforms}" @ONLY)
add_efi_image(bootstrap-noplatform ${NOPLATFORM_LDS} zynqmp)

set_property(GLOBAL PROPERTY BOOTSTRAP_EFI ${BOOTSTRAP_EFI})

# The MD5 of "-verify" runs over every module byte: worth the few hundred
# bytes that speed optimisation costs over -Os.
set_source_files_properties(src/md5.cc PROPERTIES COMPILE_OPTIONS -O2)
# The region lists and the firmware's map are walked again at every reading
# of the map: -Os keeps their small helpers out of line, a call per entry.
set_source_files_properties(src/region_list.cc src/fw-uefi/efi_memory_map.cc
                            src/fw-uefi/efi_ram_map.cc PROPERTIES COMPILE_OPTIONS -O2)
