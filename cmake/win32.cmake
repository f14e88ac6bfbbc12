# The Windows build's own pieces, included by quorvel.cmake when the target is
# Windows.

# GoogleTest has no mingw-w64 package: build it from the sources of Debian's
# googletest package, and let the tests' find_package(GTest) take these targets.
set(QUORVEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for Windows")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${QUORVEL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake "")

# Test files the Windows build leaves out, by path below tests/.
set(QUORVEL_EXCLUDED_TESTS
  # The Linux emulations of kernel objects (runtime folder, flock) and the C
  # library's locale data and time zones (LC_ALL, TZ), whose Windows twins
  # are tests/platform/kernelobjects_win32_test.cpp and
  # localtime_win32_test.cpp; shared files as Linux makes them, through
  # children made by fork from a lambda and a path's letter case, whose
  # deletion and path cases kernelobjects_win32_test.cpp tests the Windows
  # way; and shared-memory trees in a pool mapped with mmap and shared with a
  # child made by fork; and a host that forks with a database open, which
  # Windows cannot do. Every other test whose children run CHILD_MAIN
  # functions runs on Windows too.
  platform/kernelobjects_test.cpp
  platform/localtime_test.cpp
  platform/sharedfile_linux_test.cpp
  shmtree/mapping_test.cpp
  exports/fork_library_test.cpp
)

# Whole folders below tests/ that are Linux's alone: the installed tree as a
# host on Linux meets it (shared objects, pkg-config, SONAMEs), and the crash
# test's writers killed with SIGKILL and watched through poll and waitpid.
set(QUORVEL_EXCLUDED_TEST_FOLDERS crash install)

# Programs and DLLs in one folder, so that Wine finds quorvel.dll beside the
# programs that load it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Test cases whose expectations are Linux's own, left out of the Windows run:
#   FileOps.RenameNeverReplaces, Sessions.PathsThatDifferInCaseAreTwoDirectories:
#     names that differ only in letter case are two files (Windows' file
#     systems ignore case, and a database path is folded to lower case);
#   Sessions.BackslashInAPathIsPartOfItsName: a backslash is a separator on
#     Windows;
#   TextConversion.Utf16AndMultiByteBothWays, AString.FromWideTextUnderTheCLocale,
#   VarDataText.ChangeTypeToNarrowText: the C locale writes no byte above 0x7F
#     and a UTF-8 C locale exists (the Windows C library's "C" locale writes
#     Latin-1 and it has no UTF-8 locale; Win32TextConversion tests its
#     locales);
#   TerminalServices.ThisMachineNeedsNoPrefix: the machine is not of the NT
#     family (Windows is; names take "Global\" from version 5.1 on);
#   DatabaseObject.RemapThatFailedIsTriedAgainAtTheNextMutexLock: a remap
#     made to fail by the limit of open files, which Windows does not have;
#   SharedLibrary.ExportsOpenQuorvelAndHidesTheRest: finds the dynamic-data
#     functions through libquorvel.so's own dependency, which GetProcAddress
#     does not search (the Win32Dll tests check both DLLs' export lists);
#   PageManagerTest.NoRoomForTheDataFileIsMediumFull: a full disk played by
#     the limit of a file's size, which Windows does not have;
#   DatabaseObject.PoolFileMissingWhileOthersHaveTheDatabaseOpenIsNotMade,
#   RawReader.AMissingDataFileIsMappedAgainOnTheNextRead: remove or rename a
#     file that is open (Windows refuses that);
#   DatabaseObject.MutexThatCannotBeMadeFailsTheOpen: an untrusted runtime
#     folder, which Windows' named objects do not use;
#   TimePictureWithFraction.InsertsTheFractionAfterSeconds,
#   FormatLocalTime.PartsPicturesAndOrder, FormatLocalTime.UsesTheProcessTimeZone:
#     pictures and times from the C library's locale and the process's TZ
#     rule, which Windows' date and time calls do not read (they take the
#     user's locale and the system's time zone);
#   TextExportTest.AFailedWriteFailsTheExport: writes into /dev/full.
set(QUORVEL_LINUX_ONLY_CASES
  FileOps.RenameNeverReplaces
  Sessions.PathsThatDifferInCaseAreTwoDirectories
  Sessions.BackslashInAPathIsPartOfItsName
  TextConversion.Utf16AndMultiByteBothWays
  AString.FromWideTextUnderTheCLocale
  VarDataText.ChangeTypeToNarrowText
  TerminalServices.ThisMachineNeedsNoPrefix
  DatabaseObject.RemapThatFailedIsTriedAgainAtTheNextMutexLock
  DatabaseObject.PoolFileMissingWhileOthersHaveTheDatabaseOpenIsNotMade
  PageManagerTest.NoRoomForTheDataFileIsMediumFull
  SharedLibrary.ExportsOpenQuorvelAndHidesTheRest
  RawReader.AMissingDataFileIsMappedAgainOnTheNextRead
  DatabaseObject.MutexThatCannotBeMadeFailsTheOpen
  TimePictureWithFraction.InsertsTheFractionAfterSeconds
  FormatLocalTime.PartsPicturesAndOrder
  FormatLocalTime.UsesTheProcessTimeZone
  TextExportTest.AFailedWriteFailsTheExport
)
list(JOIN QUORVEL_LINUX_ONLY_CASES "\" \"" ignored)
file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake "set(CTEST_CUSTOM_TESTS_IGNORE \"${ignored}\")\n")
