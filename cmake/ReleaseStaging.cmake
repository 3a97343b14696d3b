# Run by CPack after it has installed into its staging directory and before
# it archives it: every file and folder gets the time of the last commit
# (SOURCE_DATE_EPOCH), so the archive does not depend on when it was built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set (scripts/release.sh sets it)")
endif()
execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                COMMAND_ERROR_IS_FATAL ANY)
