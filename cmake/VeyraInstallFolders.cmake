# Steps of the install script (included by it, not by the configure step): which folders the
# installation makes that the machine did not have, so that the uninstall tool removes exactly those
# (and only when they are empty). Paths are without DESTDIR, as the installation records its files.
#
# The install script sets no policies of its own, so it runs under those of CMake 2.x, where
# `if(... IN_LIST ...)` and `while(... IN_LIST ...)` are not understood (CMP0057): the functions
# below are defined under this tree's policies, which a function keeps when it is called.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

# Before any file is placed. VEYRA_INSTALL_DESTINATIONS: the install rules' destinations (relative
# ones lie below the install prefix); VEYRA_MACHINE_FOLDERS: the folders of the machine root that the
# product makes when it first runs (its data directory, its run directory). Every folder on the way
# to one of them is looked at: VEYRA_FOLDER_CANDIDATES holds them all, VEYRA_MADE_FOLDERS those that
# do not exist yet, together with the folders an earlier installation made (its list `list_path`)
# that are still there.
function(veyra_note_missing_folders list_path)
  set(candidates "")
  set(made "")
  foreach(destination IN LISTS VEYRA_INSTALL_DESTINATIONS VEYRA_MACHINE_FOLDERS)
    if(NOT IS_ABSOLUTE "${destination}")
      set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
    endif()
    cmake_path(NORMAL_PATH destination)
    string(REGEX REPLACE "(.)/+$" "\\1" destination "${destination}")
    while(NOT destination STREQUAL "/" AND NOT destination STREQUAL "")
      list(APPEND candidates "${destination}")
      if(NOT EXISTS "$ENV{DESTDIR}${destination}" AND NOT IS_SYMLINK "$ENV{DESTDIR}${destination}")
        list(APPEND made "${destination}")
      endif()
      cmake_path(GET destination PARENT_PATH destination)
    endwhile()
  endforeach()
  if(EXISTS "$ENV{DESTDIR}${list_path}")
    file(STRINGS "$ENV{DESTDIR}${list_path}" earlier)
    foreach(folder IN LISTS earlier)
      if(IS_ABSOLUTE "${folder}" AND IS_DIRECTORY "$ENV{DESTDIR}${folder}")
        list(APPEND made "${folder}")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES candidates)
  list(REMOVE_DUPLICATES made)
  set(VEYRA_FOLDER_CANDIDATES "${candidates}" PARENT_SCOPE)
  set(VEYRA_MADE_FOLDERS "${made}" PARENT_SCOPE)
endfunction()

# After the last file was placed: writes the list of the folders the installation made, deepest
# first (a folder before the one that holds it). A folder of an installed file that was not looked at
# before counts as made only when it lies in a folder the installation made; any other is an install
# rule whose destination is missing from VEYRA_INSTALL_DESTINATIONS, and the installation stops.
function(veyra_write_folder_list list_path)
  set(made "${VEYRA_MADE_FOLDERS}")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    cmake_path(GET file PARENT_PATH folder)
    set(pending "")
    while(NOT folder IN_LIST VEYRA_FOLDER_CANDIDATES)
      if(folder STREQUAL "/" OR folder STREQUAL "")
        message(FATAL_ERROR "The installation placed ${file} in a folder whose existence before the install "
                            "was not noted: add its destination to VEYRA_INSTALL_DESTINATIONS")
      endif()
      list(APPEND pending "${folder}")
      cmake_path(GET folder PARENT_PATH folder)
    endwhile()
    if(pending)
      if(NOT folder IN_LIST made)
        message(FATAL_ERROR "The installation placed ${file} below ${folder}, in a folder whose existence before "
                            "the install was not noted: add its destination to VEYRA_INSTALL_DESTINATIONS")
      endif()
      list(APPEND made ${pending})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES made)
  list(SORT made)
  list(REVERSE made)
  set(text "")
  foreach(folder IN LISTS made)
    string(APPEND text "${folder}\n")
  endforeach()
  file(WRITE "$ENV{DESTDIR}${list_path}" "${text}")
endfunction()

cmake_policy(POP)
