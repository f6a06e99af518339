# JUCE's modules are INTERFACE libraries that every linking target would
# recompile. They are compiled once here into one static library; the core,
# the application, the tests and the benchmarks link it and inherit its
# definitions and (system) include directories.

pkg_check_modules(ZORV_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg)
pkg_check_modules(ZORV_IMAGES REQUIRED IMPORTED_TARGET libpng libjpeg)
# The console's MP3 decoder (JUCE's MP3 format still names the kind, and
# the checker process decodes with it).
pkg_check_modules(ZORV_MPG123 REQUIRED IMPORTED_TARGET libmpg123)
find_package(Threads REQUIRED)

add_library(zorv_juce STATIC)

target_link_libraries(zorv_juce
    PRIVATE
        juce::juce_audio_basics
        juce::juce_audio_devices
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_core
        juce::juce_data_structures
        juce::juce_events
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
    PUBLIC
        PkgConfig::ZORV_CODECS
        PkgConfig::ZORV_IMAGES
        Threads::Threads
        ${CMAKE_DL_LIBS})

target_compile_definitions(zorv_juce
    PUBLIC
        JUCE_USE_CURL=0
        JUCE_WEB_BROWSER=0
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_LADSPA=0
        JUCE_USE_MP3AUDIOFORMAT=1
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_JACK=1
        JUCE_ALSA=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
        JUCE_APPLICATION_NAME_STRING="Zorv Console"
        JUCE_APPLICATION_VERSION_STRING="1.0")

target_compile_options(zorv_juce PRIVATE -w)

# The audio device module is compiled from src/juce/AudioDevicesModule.cpp,
# which includes JUCE's source with the names this process's JACK clients
# take (src/juce/JackClientNames.h), in place of JUCE's own source file.
get_target_property(_zorv_juce_modules juce::juce_audio_devices INTERFACE_JUCE_MODULE_PATH)
set_source_files_properties("${_zorv_juce_modules}/juce_audio_devices/juce_audio_devices.cpp"
    PROPERTIES HEADER_FILE_ONLY ON)
target_sources(zorv_juce PRIVATE ${PROJECT_SOURCE_DIR}/src/juce/AudioDevicesModule.cpp)

# Forward what the modules need to every consumer, JUCE's headers as system
# headers so that their warnings do not flood ours.
get_target_property(_zorv_juce_includes zorv_juce INCLUDE_DIRECTORIES)
target_include_directories(zorv_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:zorv_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(zorv_juce INTERFACE
    $<TARGET_PROPERTY:zorv_juce,COMPILE_DEFINITIONS>)
target_link_libraries(zorv_juce PUBLIC juce::juce_recommended_config_flags)
