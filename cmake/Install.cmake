# The program folder and the install. The build lays the folder out beside the built program as
# it is installed (the program, its launcher, its autostart rule programs, ui/, Logo.ico,
# cacert.pem), so the program runs from the build folder too; `cmake --install` puts that folder
# under the prefix and adds the files the desktop reads from the system data folder.
#
#   orvantix_program(<target>)                 a program of the folder: built into it, installed
#   orvantix_program_file(<source> <dest>)     a file of the folder, <dest> relative to it
#   orvantix_system_file(<template> <dir>)     a file for <dir>, when relative under
#       ${ORVANTIX_SYSTEM_DATA_DIR}, filled in at install time: @ORVANTIX_PREFIX@ is the installed
#       program folder with its links resolved (the path pkexec sees) and
#       @ORVANTIX_EXEC@ the installed program as a desktop entry's "Exec" value. The installed
#       name is the template's without ".in".

# Inside /opt, where autostart is offered, unless the user chose a prefix. A build folder made
# before this rule holds CMake's own default, /usr/local, which is moved once as well.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{ORVANTIX_PREFIX_CHOSEN} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX /opt/orvantix-vpn CACHE PATH "The installed program folder" FORCE)
endif()
set(ORVANTIX_PREFIX_CHOSEN ON CACHE INTERNAL "The install prefix has had its default")
set(ORVANTIX_SYSTEM_DATA_DIR /usr/share CACHE PATH
    "System data folder the desktop reads the menu entry from")
# polkitd reads actions from this folder alone, wherever the rest goes.
set(ORVANTIX_POLKIT_ACTIONS_DIR /usr/share/polkit-1/actions)
set(ORVANTIX_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "The system's CA bundle, shipped as cacert.pem")
if(NOT EXISTS ${ORVANTIX_CA_BUNDLE})
  message(FATAL_ERROR "No CA bundle at ${ORVANTIX_CA_BUNDLE}: install ca-certificates")
endif()

get_target_property(ORVANTIX_PROGRAM_DIR orvantix-vpn BINARY_DIR)
add_custom_target(orvantix-program-folder ALL)
# Whoever builds the program gets the whole folder (scripts/run builds that target alone).
add_dependencies(orvantix-vpn orvantix-program-folder)

# Every file the install puts, as a path under the configured prefix, one a line: what
# scripts/uninstall removes once the install's own manifest is gone.
set(ORVANTIX_INSTALL_LAYOUT ${PROJECT_BINARY_DIR}/install_layout.txt)
file(WRITE ${ORVANTIX_INSTALL_LAYOUT} "")
function(orvantix_installed_file path)
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  file(APPEND ${ORVANTIX_INSTALL_LAYOUT} "${path}\n")
endfunction()

function(orvantix_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ORVANTIX_PROGRAM_DIR})
  install(TARGETS ${target} RUNTIME DESTINATION .)
  orvantix_installed_file(${target})
endfunction()

function(orvantix_program_file source dest)
  set(out ${ORVANTIX_PROGRAM_DIR}/${dest})
  string(MAKE_C_IDENTIFIER "${dest}" id)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${out}
    DEPENDS ${source} VERBATIM)
  add_custom_target(orvantix-program-file-${id} DEPENDS ${out})
  add_dependencies(orvantix-program-folder orvantix-program-file-${id})
  get_filename_component(dir "${dest}" DIRECTORY)
  get_filename_component(name "${dest}" NAME)
  if(NOT dir)
    set(dir .)
  endif()
  install(FILES ${source} DESTINATION ${dir} RENAME ${name})
  orvantix_installed_file(${dest})
endfunction()

function(orvantix_system_file template dir)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  # Filled in when installing, so that `cmake --install --prefix` gets its own paths, and written
  # straight to its destination: the build folder may not be writable by whoever installs.
  install(CODE "
    orvantix_resolved_prefix(ORVANTIX_PREFIX)
    set(ORVANTIX_EXEC \"\${ORVANTIX_PREFIX}/orvantix-vpn\")
    if(NOT ORVANTIX_EXEC MATCHES \"^[A-Za-z0-9/._+-]+\$\")
      if(NOT ORVANTIX_EXEC MATCHES \"^[A-Za-z0-9/._+ -]+\$\")
        message(FATAL_ERROR \"The install prefix \${ORVANTIX_PREFIX} cannot stand in a desktop entry\")
      endif()
      set(ORVANTIX_EXEC \"\\\"\${ORVANTIX_EXEC}\\\"\")
    endif()
    set(dir \"${dir}\")
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"${ORVANTIX_SYSTEM_DATA_DIR}/\${dir}\")
    endif()
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    set(file \"\$ENV{DESTDIR}\${dir}/${name}\")
    message(STATUS \"Installing: \${file}\")
    configure_file(\"${template}\" \"\${file}\" @ONLY)
    file(CHMOD \"\${file}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dir}/${name}\")
  ")
  # The folder argument, relative to the system data folder unless absolute.
  set(layout_dir "${ARGV1}")
  if(NOT IS_ABSOLUTE "${layout_dir}")
    set(layout_dir "${ORVANTIX_SYSTEM_DATA_DIR}/${layout_dir}")
  endif()
  orvantix_installed_file(${layout_dir}/${name})
endfunction()

# The launcher runs as root from the prefix: an install that any folder from / down to it lets
# somebody else change is refused before anything is written, and checked again once the folders
# it made are there. A DESTDIR stages files for another system, which checks its own.
install(CODE [[
  # The install script sets no policies; the function keeps those it was defined with.
  cmake_policy(PUSH)
  cmake_policy(VERSION 3.25)
  # The prefix with the links of its existing part resolved: the path pkexec will see.
  function(orvantix_resolved_prefix out)
    get_filename_component(path "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
    set(tail "")
    while(NOT EXISTS "${path}")
      get_filename_component(parent "${path}" DIRECTORY)
      if(parent STREQUAL path)
        break()
      endif()
      get_filename_component(name "${path}" NAME)
      set(tail "/${name}${tail}")
      set(path "${parent}")
    endwhile()
    get_filename_component(path "${path}" REALPATH)
    string(REGEX REPLACE "/$" "" path "${path}")
    set(${out} "${path}${tail}" PARENT_SCOPE)
  endfunction()

  function(orvantix_check_prefix)
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
      return()
    endif()
    orvantix_resolved_prefix(prefix)
    set(dir "${prefix}")
    while(TRUE)
      if(EXISTS "${dir}")
        execute_process(COMMAND stat -L -c "%u %f %a" "${dir}" OUTPUT_VARIABLE owner_mode
                        OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR "Cannot read the owner of ${dir}")
        endif()
        separate_arguments(owner_mode)
        list(GET owner_mode 0 owner)
        list(GET owner_mode 1 raw_mode)
        list(GET owner_mode 2 octal_mode)
        math(EXPR mode "0x${raw_mode} & 4095" OUTPUT_FORMAT DECIMAL)
        math(EXPR writable "${mode} & 18")  # group or others may write
        math(EXPR sticky "${mode} & 512")
        # Root's sticky folders (/tmp) on the way are safe: only an entry's owner renames it.
        if(NOT owner EQUAL 0 OR (writable AND (dir STREQUAL prefix OR NOT sticky)))
          message(FATAL_ERROR "The install prefix ${prefix} is refused: ${dir} (owner ${owner}, "
                              "mode ${octal_mode}) may be changed by somebody other than root, who could "
                              "then replace the launcher that runs as root. Choose a prefix whose "
                              "every folder is root's and not writable by group or others.")
        endif()
      endif()
      get_filename_component(parent "${dir}" DIRECTORY)
      if(parent STREQUAL dir)
        break()
      endif()
      set(dir "${parent}")
    endwhile()
  endfunction()
  cmake_policy(POP)
  orvantix_check_prefix()
]])

orvantix_program(orvantix-vpn)
# The launcher that gives the client its network rights and the programs that write and remove
# the user's autostart rule, each the target of a polkit action of its own.
foreach(program IN ITEMS orvantix-vpn-elevate orvantix-vpn-autostart-rule orvantix-vpn-autostart-off)
  orvantix_program(${program})
  add_dependencies(orvantix-program-folder ${program})
endforeach()
file(GLOB_RECURSE ui_files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/ui/*)
foreach(file IN LISTS ui_files)
  orvantix_program_file(${PROJECT_SOURCE_DIR}/${file} ${file})
endforeach()
orvantix_program_file(${PROJECT_SOURCE_DIR}/Logo.ico Logo.ico)
orvantix_program_file(${ORVANTIX_CA_BUNDLE} cacert.pem)
orvantix_system_file(${PROJECT_SOURCE_DIR}/packaging/orvantix-vpn.desktop.in applications)
orvantix_system_file(${PROJECT_SOURCE_DIR}/packaging/org.orvantix.vpn.policy.in
                     ${ORVANTIX_POLKIT_ACTIONS_DIR})
install(CODE "orvantix_check_prefix()")
# The users' autostart rules that earlier builds wrote lack an answer that the logon start needs:
# rewritten into this build's form (a staged install's own rules folder, if it has one).
add_dependencies(orvantix-program-folder orvantix-vpn-rule-upgrade)
install(CODE "
  execute_process(COMMAND \"$<TARGET_FILE:orvantix-vpn-rule-upgrade>\"
                          \"\$ENV{DESTDIR}/etc/polkit-1/rules.d\" RESULT_VARIABLE failed)
  if(failed)
    message(WARNING \"Not every autostart rule could be brought up to date: the users concerned \"
                    \"switch autostart off and on again.\")
  endif()
")
