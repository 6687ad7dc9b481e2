# Checks the engine's object files for work registered to run when the process exits or a thread
# ends: every call to __cxa_atexit or atexit (a static object's destructor, an exit handler) and to
# __cxa_thread_atexit (a thread-local object's destructor) is found in the disassembly, with the
# function it registers (the symbols its arguments name since the previous call). Only the
# registrations listed below pass:
#   at exit: the standard streams' flush (std::ios_base::Init, from <iostream> in a header we
#            include), and the plug-in layer's one exit handler (ProcessExit::onExit);
#   at a thread's end: that thread's own state: the plug-in layer's guard (ThreadExitGuard), the
#            thread's token (Registration) and its message queue and timers (ThreadStateRelease).
# Usage: cmake -DOBJDUMP=<objdump> -DOBJECTS=<a|b|...> -P ExitDestructors.cmake
set(allowed_exit "std::ios_base::Init::~Init\\(\\)|ProcessExit::onExit\\(\\)")
set(allowed_thread "ThreadExitGuard::~ThreadExitGuard\\(\\)|Registration::~Registration\\(\\)|ThreadStateRelease::~ThreadStateRelease\\(\\)")

string(REPLACE "|" ";" objects "${OBJECTS}")
list(LENGTH objects count)
if(count LESS 10)
  message(FATAL_ERROR "expected the engine's object files, got ${count}: ${OBJECTS}")
endif()
set(failures "")
set(registrations 0)
foreach(object IN LISTS objects)
  execute_process(COMMAND ${OBJDUMP} -dr --no-show-raw-insn -C ${object}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${object}")
  endif()
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(window "")
  set(last_was_transfer FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]+[0-9a-f]+: R_X86_64_[A-Z0-9_]+[ \t]+(.*)$")
      set(target "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "[-+]0x[0-9a-f]+$" "" target "${target}")
      if(last_was_transfer)
        set(kind "")
        if(target MATCHES "^(__cxa_atexit|atexit)$")
          set(kind exit)
        elseif(target MATCHES "^__cxa_thread_atexit$")
          set(kind thread)
        endif()
        if(kind)
          math(EXPR registrations "${registrations} + 1")
          if(NOT called_with MATCHES "${allowed_${kind}}")
            string(APPEND failures "\n  ${object}: ${target} registers one of: ${called_with}")
          endif()
        endif()
        set(last_was_transfer FALSE)
      else()
        string(APPEND window " [${target}]")
      endif()
    elseif(line MATCHES "^[ \t]+[0-9a-f]+:\t([a-z]+)")
      set(mnemonic "${CMAKE_MATCH_1}")
      set(last_was_transfer FALSE)
      if(mnemonic STREQUAL "call" OR mnemonic STREQUAL "jmp")
        # The arguments of this call are what was loaded since the previous one.
        set(called_with "${window}")
        set(window "")
        set(last_was_transfer TRUE)
      elseif(line MATCHES "# [0-9a-f]+ <(.*)>$")
        string(APPEND window " [${CMAKE_MATCH_1}]")
      endif()
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "work registered to run at the process's exit or a thread's end:${failures}")
endif()
message(STATUS "${count} object files, ${registrations} registrations, all of them allowed")
