# Makes the Debian package of what `cmake --install` installs and checks what
# it holds and declares:
#   cmake -DCPACK_CONFIG=FILE -DOUT=DIR -DPROGRAMS="a;b" -P check-deb.cmake
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CPACK_CONFIG} -B ${OUT}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed (${status}):\n${out}\n${err}")
endif()
file(GLOB debs ${OUT}/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${OUT}, found: ${debs}")
endif()

execute_process(COMMAND dpkg-deb -f ${debs} Package Depends
  RESULT_VARIABLE status OUTPUT_VARIABLE fields)
execute_process(COMMAND dpkg-deb -c ${debs} OUTPUT_VARIABLE contents)
# The libraries the programs link come from shlibdeps; the GStreamer elements
# and the Qt platform plug-ins are loaded at run time and are named by hand.
foreach(wanted "Package: orbelle" "libavcodec" "libavformat" "libgstreamer1.0-0"
               "libqt6widgets6" "libsecret-1-0" "gstreamer1.0-plugins-good" "qt6-qpa-plugins")
  if(NOT fields MATCHES "${wanted}")
    message(FATAL_ERROR "the package's fields lack \"${wanted}\":\n${fields}")
  endif()
endforeach()
foreach(program ${PROGRAMS})
  if(NOT contents MATCHES "\\./usr/bin/${program}\n")
    message(FATAL_ERROR "the package lacks usr/bin/${program}:\n${contents}")
  endif()
endforeach()
foreach(path "usr/share/applications/org.orbelle.Orbelle.desktop"
             "usr/share/metainfo/org.orbelle.Orbelle.metainfo.xml"
             "usr/share/icons/hicolor/scalable/apps/orbelle.svg"
             "usr/share/orbelle/Settings.plist")
  if(NOT contents MATCHES "\\./${path}\n")
    message(FATAL_ERROR "the package lacks ${path}:\n${contents}")
  endif()
endforeach()
