# Run by CPack after it installed the package's files into its staging tree
# and before it builds the package: add what a Debian package needs
# besides the installed files.
#
#   usr/share/doc/showsettings/copyright
#   usr/share/doc/showsettings/changelog.Debian.gz  (from cmake/debian/changelog)
#   usr/share/man/*/*  compressed with gzip -9n
#   usr/share/lintian/overrides/showsettings
# and strip the program of the sections Debian leaves out.

set(debian_dir "${CPACK_SHOWSETTINGS_DEBIAN_DIR}")
set(prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
set(package "${CPACK_DEBIAN_PACKAGE_NAME}")
set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

# Compress FILE to FILE.gz with no name or time stamp in it, dropping FILE.
function(compress file)
    execute_process(COMMAND gzip -9n -c "${file}"
        OUTPUT_FILE "${file}.gz" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip failed on ${file}")
    endif()
    file(REMOVE "${file}")
endfunction()

# The changelog's newest entry must be this version's.
file(STRINGS "${debian_dir}/changelog" first_line LIMIT_COUNT 1)
if(NOT first_line MATCHES "^${package} \\(${version}\\) ")
    message(FATAL_ERROR
        "${debian_dir}/changelog starts with \"${first_line}\": "
        "add an entry for ${package} ${version} at its top")
endif()

# The staging tree: one folder holding ${prefix}, directly under the
# temporary directory or one level down (one per component group).
file(GLOB candidates LIST_DIRECTORIES true
    "${CPACK_TEMPORARY_DIRECTORY}${prefix}"
    "${CPACK_TEMPORARY_DIRECTORY}/*${prefix}")
if(NOT candidates)
    message(FATAL_ERROR "no ${prefix} under ${CPACK_TEMPORARY_DIRECTORY}")
endif()

foreach(usr IN LISTS candidates)
    # The program must be there: its install rule is in the packaged component.
    if(NOT EXISTS "${usr}/bin/showSettings")
        message(FATAL_ERROR
            "${usr}/bin/showSettings is missing: the program's install rule is "
            "not in the packaged component (${CPACK_COMPONENTS_ALL})")
    endif()

    # Strip as Debian's packaging tools do.
    execute_process(COMMAND "${CPACK_SHOWSETTINGS_STRIP}"
            --remove-section=.comment --remove-section=.note --strip-unneeded
            "${usr}/bin/showSettings"
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${CPACK_SHOWSETTINGS_STRIP} failed on ${usr}/bin/showSettings")
    endif()

    # Compress the manual pages.
    file(GLOB_RECURSE pages "${usr}/share/man/*")
    foreach(page IN LISTS pages)
        if(NOT page MATCHES "\\.gz$")
            compress("${page}")
        endif()
    endforeach()

    # Add the copyright file and the compressed changelog.
    set(doc "${usr}/share/doc/${package}")
    file(MAKE_DIRECTORY "${doc}")
    file(COPY_FILE "${debian_dir}/copyright" "${doc}/copyright")
    file(COPY_FILE "${debian_dir}/changelog" "${doc}/changelog.Debian")
    compress("${doc}/changelog.Debian")

    # This package is not uploaded to Debian, so it closes no bug there.
    file(MAKE_DIRECTORY "${usr}/share/lintian/overrides")
    file(COPY_FILE "${debian_dir}/lintian-overrides" "${usr}/share/lintian/overrides/${package}")
endforeach()
