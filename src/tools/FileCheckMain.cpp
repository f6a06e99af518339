#include "files/CompressedFileCheck.h"

/*  zorv_file_check: decodes one compressed audio file completely and says
    whether the console may play it. Run by the console for every FLAC, Ogg
    Vorbis or MP3 file before it is attached; a file that crashes or hangs a
    decoder ends this process, never the console.
*/
int main (int argc, char** argv)
{
    return compressedFileCheckerMain (argc, argv);
}
