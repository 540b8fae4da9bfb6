# Makes the Debian packages of what `cmake --install` installs, checks what
# each holds and declares, and unpacks each into OUT/PACKAGE for the
# validators that follow:
#   cmake -DCPACK_CONFIG=FILE -DOUT=DIR -P check-deb.cmake

# What each package must hold: its programs (exactly those in usr/bin), each
# with its manual page, and its other files; and what its fields must name.
# The libraries the programs link come from shlibdeps; the GStreamer
# elements and the Qt platform plug-ins are loaded at run time and are named
# by hand, for the program's package only.
set(packages orbelle orbelle-devtools)
set(orbelle_programs orbelle orbelle-publish)
set(orbelle_files
  usr/share/applications/org.orbelle.Orbelle.desktop
  usr/share/metainfo/org.orbelle.Orbelle.metainfo.xml
  usr/share/icons/hicolor/scalable/apps/orbelle.svg
  usr/share/icons/hicolor/48x48/apps/orbelle.png
  usr/share/orbelle/Settings.plist)
set(orbelle_fields "Package: orbelle\n" "libavcodec" "libavformat" "libgstreamer1.0-0"
  "libqt6widgets6" "libsecret-1-0" "gstreamer1.0-plugins-good" "qt6-qpa-plugins")
set(orbelle-devtools_programs orbelle-service orbelle-signin)
set(orbelle-devtools_files usr/share/doc/orbelle-devtools/examples/demo-accounts.json)
set(orbelle-devtools_fields "Package: orbelle-devtools\n" "libqt6core6")
set(orbelle-devtools_unwanted_fields "gstreamer1.0-plugins-good" "qt6-qpa-plugins")

file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CPACK_CONFIG} -B ${OUT}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed (${status}):\n${out}\n${err}")
endif()
file(GLOB debs ${OUT}/*.deb)
list(LENGTH debs count)
list(LENGTH packages wanted_count)
if(NOT count EQUAL wanted_count)
  message(FATAL_ERROR "expected the packages ${packages} in ${OUT}, found: ${debs}")
endif()

foreach(package ${packages})
  file(GLOB deb ${OUT}/${package}_*.deb)
  if(NOT deb)
    message(FATAL_ERROR "no package ${package} among ${debs}")
  endif()
  execute_process(COMMAND dpkg-deb -f ${deb} Package Depends
    RESULT_VARIABLE status OUTPUT_VARIABLE fields)
  execute_process(COMMAND dpkg-deb -c ${deb} OUTPUT_VARIABLE contents)
  foreach(wanted ${${package}_fields})
    if(NOT fields MATCHES "${wanted}")
      message(FATAL_ERROR "${package}'s fields lack \"${wanted}\":\n${fields}")
    endif()
  endforeach()
  foreach(unwanted ${${package}_unwanted_fields})
    if(fields MATCHES "${unwanted}")
      message(FATAL_ERROR "${package}'s fields name \"${unwanted}\":\n${fields}")
    endif()
  endforeach()

  string(REGEX MATCHALL "\\./usr/bin/[^\n]+" programs "${contents}")
  list(TRANSFORM programs REPLACE "^\\./usr/bin/" "")
  list(SORT programs)
  set(wanted_programs ${${package}_programs})
  list(SORT wanted_programs)
  if(NOT programs STREQUAL wanted_programs)
    message(FATAL_ERROR
      "${package} should hold the programs ${wanted_programs}, holds ${programs}:\n${contents}")
  endif()
  set(files ${${package}_files}
    usr/share/doc/${package}/copyright usr/share/doc/${package}/changelog.gz)
  foreach(program ${programs})
    list(APPEND files usr/share/man/man1/${program}.1.gz)
  endforeach()
  foreach(path ${files})
    if(NOT contents MATCHES "\\./${path}\n")
      message(FATAL_ERROR "${package} lacks ${path}:\n${contents}")
    endif()
  endforeach()

  execute_process(COMMAND dpkg-deb -x ${deb} ${OUT}/${package} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -x ${deb} failed (${status})")
  endif()
endforeach()
