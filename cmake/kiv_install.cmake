# Install-time helpers, included by the install rules that kiv_install_code adds (never at
# configure time). They run inside `cmake --install` (and CPack), where CMAKE_INSTALL_PREFIX is
# the prefix of this install and the environment's DESTDIR, when set, is prepended to every
# absolute destination.
#
# A configuration file is installed only when it is absent: an edited file is kept, and the
# shipped default is written beside it as <file>.new, so that an administrator can compare.

# kiv_fhs_dirs(): sets KIV_PREFIX (the prefix, without a trailing "/"), KIV_ETC and KIV_VAR: /etc
# and /var for the prefix /usr (and /), <prefix>/etc and <prefix>/var for any other prefix.
macro(kiv_fhs_dirs)
  string(REGEX REPLACE "/+$" "" KIV_PREFIX "${CMAKE_INSTALL_PREFIX}")
  if(KIV_PREFIX STREQUAL "/usr" OR KIV_PREFIX STREQUAL "")
    set(KIV_ETC "/etc")
    set(KIV_VAR "/var")
  else()
    set(KIV_ETC "${KIV_PREFIX}/etc")
    set(KIV_VAR "${KIV_PREFIX}/var")
  endif()
endmacro()

# kiv_keep_or_install(<source> <destination file> [NO_NEW]): installs `source` as the
# destination unless a file is there already. An existing file that differs is kept; without
# NO_NEW the shipped file is then written beside it as <destination>.new.
function(kiv_keep_or_install source destination)
  cmake_parse_arguments(KK "NO_NEW" "" "" ${ARGN})
  get_filename_component(_dir "${destination}" DIRECTORY)
  get_filename_component(_name "${destination}" NAME)
  set(_there "$ENV{DESTDIR}${destination}")
  if(NOT EXISTS "${_there}")
    file(INSTALL "${source}" DESTINATION "${_dir}" RENAME "${_name}"
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    return()
  endif()
  file(SHA256 "${source}" _shipped)
  file(SHA256 "${_there}" _present)
  if(_shipped STREQUAL _present)
    message(STATUS "Up-to-date: ${_there}")
  elseif(KK_NO_NEW)
    message(STATUS "Kept: ${_there}")
  else()
    file(INSTALL "${source}" DESTINATION "${_dir}" RENAME "${_name}.new"
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS "Kept: ${_there} (it differs from the shipped file, now beside it as ${_name}.new)")
  endif()
endfunction()

# kiv_ini_set(<text variable> <section> <key> <value>): sets `key` of `section` in the INI text
# held by the variable: the first "key=..." line of the section gets the value, or the line is
# added at the section's end (the section at the text's end). Comments and every other line stay.
function(kiv_ini_set text_var section key value)
  set(_text "\n${${text_var}}")
  string(FIND "${_text}" "\n[${section}]" _at)
  if(_at LESS 0)
    string(REGEX REPLACE "\n*$" "\n" _text "${_text}")
    string(APPEND _text "\n[${section}]\n${key}=${value}\n")
  else()
    string(SUBSTRING "${_text}" 0 ${_at} _before)
    string(SUBSTRING "${_text}" ${_at} -1 _rest)
    # The section runs up to the next line that opens a section.
    string(SUBSTRING "${_rest}" 1 -1 _tail)
    string(FIND "${_tail}" "\n[" _end)
    if(_end LESS 0)
      set(_body "${_rest}")
      set(_after "")
    else()
      math(EXPR _end "${_end} + 1")
      string(SUBSTRING "${_rest}" 0 ${_end} _body)
      string(SUBSTRING "${_rest}" ${_end} -1 _after)
    endif()
    string(FIND "${_body}" "\n${key}=" _key_at)
    if(_key_at LESS 0)
      string(REGEX REPLACE "\n*$" "" _body "${_body}")
      string(APPEND _body "\n${key}=${value}\n")
    else()
      string(SUBSTRING "${_body}" 0 ${_key_at} _key_before)
      math(EXPR _value_at "${_key_at} + 1")
      string(SUBSTRING "${_body}" ${_value_at} -1 _key_rest)
      string(FIND "${_key_rest}" "\n" _line_end)
      if(_line_end LESS 0)
        set(_key_after "")
      else()
        string(SUBSTRING "${_key_rest}" ${_line_end} -1 _key_after)
      endif()
      set(_body "${_key_before}\n${key}=${value}${_key_after}")
    endif()
    set(_text "${_before}${_body}${_after}")
  endif()
  string(SUBSTRING "${_text}" 1 -1 _text)
  set(${text_var} "${_text}" PARENT_SCOPE)
endfunction()

# kiv_stage_file(<out variable> <name> <text>): writes `text` to a file of this install's own
# staging folder under KIV_STAGE (one per destination, so that installs into different prefixes
# may run at once) and returns its path.
function(kiv_stage_file out_var name text)
  string(MD5 _key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  set(_file "${KIV_STAGE}/${_key}/${name}")
  file(WRITE "${_file}" "${text}")
  set(${out_var} "${_file}" PARENT_SCOPE)
endfunction()

# kiv_install_config_fhs(<config source folder>): the configuration of the FHS layout, in
# ${KIV_ETC}/kiv5: the shipped files with their paths made absolute for this prefix, each
# installed only when absent; the directories of the database and of the logs.
function(kiv_install_config_fhs config_dir)
  kiv_fhs_dirs()
  set(_lib "${KIV_PREFIX}/lib/kiv5")
  set(_etc "${KIV_ETC}/kiv5")
  set(_data "${KIV_VAR}/lib/kiv5")
  set(_logs "${KIV_VAR}/log/kiv5")

  file(READ "${config_dir}/kiv5.ini" _ini)
  kiv_ini_set(_ini login DB "${_data}/kiv5.db")
  kiv_ini_set(_ini Files DBLib "${_lib}/kivdao.so")
  kiv_ini_set(_ini Files Trpt "${_lib}/netlnk2.so")
  kiv_ini_set(_ini Files Error "${_etc}/kiv5err.ini")
  kiv_ini_set(_ini Files Log "${_logs}/kiv5.log")
  kiv_ini_set(_ini Files ULog "${_logs}/kiv5user.log")
  kiv_ini_set(_ini Files ELog "${_logs}/kiv5err.log")
  kiv_ini_set(_ini comments DB "")
  kiv_stage_file(_staged kiv5.ini "${_ini}")
  kiv_keep_or_install("${_staged}" "${_etc}/kiv5.ini")

  if(EXISTS "${config_dir}/netlnk2.ini")
    file(READ "${config_dir}/netlnk2.ini" _ini)
    kiv_ini_set(_ini Log File "${_logs}/netlnk2.log")
    kiv_stage_file(_staged netlnk2.ini "${_ini}")
    kiv_keep_or_install("${_staged}" "${_etc}/netlnk2.ini")
  endif()

  if(EXISTS "${config_dir}/kivdao.ini")
    file(READ "${config_dir}/kivdao.ini" _ini)
    kiv_ini_set(_ini Log File "${_logs}/daomsg.log")
    kiv_stage_file(_staged kivdao.ini "${_ini}")
    kiv_keep_or_install("${_staged}" "${_etc}/kivdao.ini")
  endif()

  kiv_keep_or_install("${config_dir}/kiv5err.ini" "${_etc}/kiv5err.ini")

  set(KIV_BIN_DIR "${KIV_PREFIX}/bin")
  set(KIV_ETC_DIR "${_etc}")
  set(KIV_DATA_DIR "${_data}")
  set(KIV_LOG_DIR "${_logs}")
  set(KIV_DOC_DIR "${KIV_PREFIX}/share/doc/kiv5")
  string(MD5 _key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  configure_file("${config_dir}/kiv5.logrotate.in" "${KIV_STAGE}/${_key}/kiv5.logrotate" @ONLY)
  kiv_keep_or_install("${KIV_STAGE}/${_key}/kiv5.logrotate" "${KIV_ETC}/logrotate.d/kiv5")
  configure_file("${config_dir}/kiv5.service.in" "${KIV_STAGE}/${_key}/kiv5.service" @ONLY)
  file(INSTALL "${KIV_STAGE}/${_key}/kiv5.service" DESTINATION "${KIV_PREFIX}/lib/systemd/system"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  # Owned by the service's user once the package has made it (postinst); empty here.
  foreach(_made IN ITEMS "${_data}" "${_logs}")
    if(NOT EXISTS "$ENV{DESTDIR}${_made}")
      message(STATUS "Installing: $ENV{DESTDIR}${_made}/")
      file(MAKE_DIRECTORY "$ENV{DESTDIR}${_made}")
    endif()
  endforeach()
endfunction()

# kiv_install_pg_config_fhs(<config source folder>): the PostgreSQL engine library's settings
# in ${KIV_ETC}/kiv5/kivpg.ini, its message log in the logs' directory; installed only when
# absent.
function(kiv_install_pg_config_fhs config_dir)
  kiv_fhs_dirs()
  if(EXISTS "${config_dir}/kivpg.ini")
    file(READ "${config_dir}/kivpg.ini" _ini)
    kiv_ini_set(_ini Log File "${KIV_VAR}/log/kiv5/SQLmsg.log")
    kiv_stage_file(_staged kivpg.ini "${_ini}")
    kiv_keep_or_install("${_staged}" "${KIV_ETC}/kiv5/kivpg.ini")
  endif()
endfunction()

# kiv_install_config_portable(<config source folder> <folder>): the configuration of the
# ready-to-run folder: the shipped files, each installed only when absent.
function(kiv_install_config_portable config_dir folder)
  foreach(_f IN ITEMS kiv5.ini kiv5err.ini kivdao.ini kivpg.ini netlnk2.ini)
    if(EXISTS "${config_dir}/${_f}")
      kiv_keep_or_install("${config_dir}/${_f}" "${folder}/${_f}")
    endif()
  endforeach()
endfunction()
