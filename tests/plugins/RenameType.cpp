// Gives a copied test plug-in its own type name: replaces every occurrence
// of one name in a file by another of the same length (the name is compiled
// into the plug-in's factory, so a copy cannot take it from its file name).
// Usage: zorv_rename_type <file> <old name> <new name>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main (int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf (stderr, "usage: %s <file> <old name> <new name>\n", argv[0]);
        return 2;
    }

    const std::string from = argv[2], to = argv[3];

    if (from.empty() || from.size() != to.size())
    {
        std::fprintf (stderr, "the names must be of one length\n");
        return 2;
    }

    std::string bytes;

    {
        std::ifstream in (argv[1], std::ios::binary);
        bytes.assign (std::istreambuf_iterator<char> (in), {});
    }

    int replaced = 0;

    for (auto at = bytes.find (from); at != std::string::npos; at = bytes.find (from, at + to.size()))
    {
        bytes.replace (at, from.size(), to);
        ++replaced;
    }

    if (replaced == 0)
    {
        std::fprintf (stderr, "%s holds no \"%s\"\n", argv[1], argv[2]);
        return 1;
    }

    std::ofstream out (argv[1], std::ios::binary | std::ios::trunc);
    out.write (bytes.data(), (std::streamsize) bytes.size());
    return out ? 0 : 1;
}
