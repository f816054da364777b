# Writes the systemd unit of an installation from zolmarauthproxy.service.in.
#   ZOLMAR_INSTALL_DIR   the installation tree (holds bin/maind and logs/)
#   ZOLMAR_SERVICE_USER  the account systemd starts the proxy as; empty: root
#   ZOLMAR_UNIT_FILE     where the unit goes
# Used by `cmake --install` and, with -P, by the tests of the unit.
if(ZOLMAR_SERVICE_USER)
  # Started unprivileged: nothing to switch (RUN_AS_USER naming this user, or
  # none, changes nothing), no capability and no privileged system call.
  set(ZOLMAR_UNIT_ACCOUNT "User=${ZOLMAR_SERVICE_USER}\nGroup=${ZOLMAR_SERVICE_USER}")
  set(ZOLMAR_UNIT_CAPABILITIES
      "CapabilityBoundingSet=\nSystemCallFilter=~@privileged @resources")
else()
  # Started as root, the proxy switches to RUN_AS_USER itself once its ports
  # and log are open: it keeps what that switch needs (the log directory
  # belongs to that user from an earlier run) and loses all of it with root.
  set(ZOLMAR_UNIT_ACCOUNT "")
  set(ZOLMAR_UNIT_CAPABILITIES
      "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_CHOWN CAP_DAC_OVERRIDE\nSystemCallFilter=~@resources")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/zolmarauthproxy.service.in" "${ZOLMAR_UNIT_FILE}" @ONLY)
