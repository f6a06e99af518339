#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "FileDialog.h"

#include "HelperProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
    bool isSet (int flags, int flag) { return (flags & flag) != 0; }

    /** A folder of PATH holding an executable file of that name. */
    juce::File findOnPath (const char* name)
    {
        const auto path = juce::SystemStats::getEnvironmentVariable ("PATH", {});

        for (const auto& folder : juce::StringArray::fromTokens (path, ":", {}))
        {
            if (! juce::File::isAbsolutePath (folder))
                continue;

            const auto candidate = juce::File (folder).getChildFile (name);
            struct stat info {};

            if (::stat (candidate.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode)
                && ::access (candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
                return candidate;
        }

        return {};
    }

    std::mutex programMutex;
    bool programKnown = false;                 // under programMutex
    FileDialog::DesktopProgram knownProgram;   // under programMutex

    FileDialog::DesktopProgram lookUp()
    {
        const auto kdialog = findOnPath ("kdialog");
        const auto zenity = findOnPath ("zenity");
        const bool kdeSession = juce::SystemStats::getEnvironmentVariable ("KDE_FULL_SESSION", {}).equalsIgnoreCase ("true");

        if (kdialog != juce::File() && (kdeSession || zenity == juce::File()))
            return { FileDialog::Program::kdialog, kdialog };

        if (zenity != juce::File())
            return { FileDialog::Program::zenity, zenity };

        return {};
    }

    /** Makes the windows of the process a dialog program runs in belong to
        the console's window (WM_TRANSIENT_FOR), so that the window manager
        keeps them above it: zenity's file selection takes no owner from its
        --attach. Looks at the top-level windows and one level below them (a
        window manager's frames hold the programs' windows). True when a
        window of the process was given the owner now. */
    bool giveOwnerToWindowsOf (pid_t pid, juce::uint64 owner)
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

        if (display == nullptr || owner == 0 || pid <= 0)
            return false;

        const juce::XWindowSystemUtilities::ScopedXLock xLock;
        auto* x = juce::X11Symbols::getInstance();
        const auto pidAtom = x->xInternAtom (display, "_NET_WM_PID", True);

        if (pidAtom == None)
            return false;

        auto ownerWindow = (::Window) owner;
        bool given = false;

        const auto children = [&] (::Window parent)
        {
            ::Window rootReturn = 0, parentReturn = 0, *list = nullptr;
            unsigned int count = 0;
            std::vector<::Window> found;

            if (x->xQueryTree (display, parent, &rootReturn, &parentReturn, &list, &count) != 0 && list != nullptr)
            {
                found.assign (list, list + count);
                x->xFree (list);
            }

            return found;
        };

        const auto giveIfItsOwn = [&] (::Window window)
        {
            const juce::XWindowSystemUtilities::GetXProperty property (display, window, pidAtom, 0, 1, false, XA_CARDINAL);

            if (property.success && property.numItems == 1 && property.actualFormat == 32 && property.data != nullptr
                && (pid_t) *reinterpret_cast<const unsigned long*> (property.data) == pid)
            {
                const juce::XWindowSystemUtilities::GetXProperty current (display, window, XA_WM_TRANSIENT_FOR, 0, 1, false, XA_WINDOW);

                if (current.success && current.numItems == 1 && current.actualFormat == 32 && current.data != nullptr
                    && *reinterpret_cast<const unsigned long*> (current.data) == ownerWindow)
                    return;

                x->xChangeProperty (display, window, XA_WM_TRANSIENT_FOR, XA_WINDOW, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*> (&ownerWindow), 1);
                given = true;
            }
        };

        for (const auto top : children (x->xDefaultRootWindow (display)))
        {
            giveIfItsOwn (top);

            for (const auto inner : children (top))
                giveIfItsOwn (inner);
        }

        if (given)
            x->xFlush (display);

        return given;
    }

    /** The window a dialog belongs to: the console's active window, else
        (between two dialogs, or with the focus elsewhere) its first window
        on screen that is not itself a dialog; 0 when it has none. */
    juce::uint64 ownerWindowId()
    {
        auto* owner = juce::TopLevelWindow::getActiveTopLevelWindow();

        for (int i = 0; owner == nullptr && i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        {
            auto* window = juce::TopLevelWindow::getTopLevelWindow (i);

            if (window->isOnDesktop() && window->isShowing() && dynamic_cast<juce::DialogWindow*> (window) == nullptr
                && dynamic_cast<juce::AlertWindow*> (window) == nullptr)
                owner = window;
        }

        return owner != nullptr ? (juce::uint64) (juce::pointer_sized_uint) owner->getWindowHandle() : 0;
    }
}

//==============================================================================
FileDialog::DesktopProgram FileDialog::desktopProgram()
{
    const std::lock_guard<std::mutex> lock (programMutex);

    if (! programKnown)
    {
        knownProgram = lookUp();
        programKnown = true;
    }

    return knownProgram;
}

void FileDialog::lookUpDesktopProgramAgain()
{
    const std::lock_guard<std::mutex> lock (programMutex);
    knownProgram = lookUp();
    programKnown = true;
}

juce::StringArray FileDialog::commandLine (const DesktopProgram& desktop, const juce::String& title, const juce::File& start,
                                           const juce::String& patterns, int flags, juce::uint64 ownerWindow)
{
    using Flags = juce::FileBrowserComponent;

    // These programs choose either files or folders: files come first.
    const bool folders = isSet (flags, Flags::canSelectDirectories) && ! isSet (flags, Flags::canSelectFiles);
    const bool saving = isSet (flags, Flags::saveMode);
    const bool several = isSet (flags, Flags::canSelectMultipleItems);

    juce::StringArray command { desktop.executable.getFullPathName() };

    if (desktop.program == Program::kdialog)
    {
        if (title.isNotEmpty())
            command.add ("--title=" + title);

        if (ownerWindow != 0)
            command.addArray ({ "--attach", juce::String (ownerWindow) });

        if (several)
            command.addArray ({ "--multiple", "--separate-output", "--getopenfilename" });
        else
            command.add (saving ? "--getsavefilename" : folders ? "--getexistingdirectory" : "--getopenfilename");

        auto startPath = start;

        if (! start.exists())
        {
            if (start.getParentDirectory().exists())
                startPath = start.getParentDirectory();
            else
                startPath = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                .getChildFile (saving ? start.getFileName() : juce::String());
        }

        command.add (startPath.getFullPathName());
        command.add ("(" + patterns.replaceCharacter (';', ' ') + ")");
        return command;
    }

    command.add ("--file-selection");

    if (isSet (flags, Flags::warnAboutOverwriting))
        command.add ("--confirm-overwrite");

    if (title.isNotEmpty())
        command.add ("--title=" + title);

    // Held above the console's window, which it belongs to: a click on the
    // console does not bury it.
    if (ownerWindow != 0)
        command.addArray ({ "--attach=" + juce::String (ownerWindow), "--modal" });

    if (several)
        command.addArray ({ "--multiple", "--separator=:" });
    else if (saving)
        command.add ("--save");

    if (folders)
        command.add ("--directory");

    if (patterns.isNotEmpty() && patterns != "*" && patterns != "*.*")
        command.add ("--file-filter=" + juce::StringArray::fromTokens (patterns, ";,|", "\"").joinIntoString (" "));

    // The folder to start in and the name to offer, as one path: the child
    // is not given a working folder of its own.
    auto folder = start.isDirectory() ? start : start.getParentDirectory();

    if (! folder.isDirectory())
        folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    const auto name = start.isDirectory() ? juce::String() : start.getFileName();
    command.add ("--filename=" + folder.getFullPathName().trimCharactersAtEnd ("/") + "/" + name);
    return command;
}

juce::Array<juce::File> FileDialog::parseOutput (const DesktopProgram& desktop, const juce::String& output, int flags)
{
    const auto text = output.trim();
    juce::Array<juce::File> files;

    if (text.isEmpty())
        return files;

    juce::StringArray tokens;

    if (! isSet (flags, juce::FileBrowserComponent::canSelectMultipleItems))
        tokens.add (text);
    else if (desktop.program == Program::kdialog)
        tokens.addLines (text);
    else
        tokens.addTokens (text, ":", "\"");

    for (const auto& token : tokens)
        if (token.isNotEmpty())
            files.add (juce::File::getCurrentWorkingDirectory().getChildFile (token));

    return files;
}

//==============================================================================
/** The desktop's dialog program, spawned and then watched from the message
    loop until it ends: its output is read as it comes, and the dialog
    answers once the program has ended. */
class FileDialog::Desktop : private juce::Timer
{
public:
    Desktop (FileDialog& o, const DesktopProgram& p, int f, juce::uint64 window)
        : owner (o), program (p), flags (f), ownerWindow (window) {}

    ~Desktop() override
    {
        stopTimer();

        if (child > 0)
        {
            ::kill (-child, SIGKILL);

            while (::waitpid (child, nullptr, 0) < 0 && errno == EINTR) {}
        }

        if (output >= 0)
            ::close (output);
    }

    /** False when the program could not be run. */
    bool start (const juce::StringArray& command)
    {
        // The dialog comes up over the window it belongs to.
        juce::StringArray environment;

        if (const auto window = ownerWindowId(); window != 0)
            environment.add ("WINDOWID=" + juce::String (window));

        const auto spawned = HelperProcess::spawn (command, environment);

        if (spawned.pid <= 0)
            return false;

        child = spawned.pid;
        output = spawned.output;
        ::fcntl (output, F_SETFL, O_NONBLOCK);
        startTimer (100);
        return true;
    }

private:
    void readOutput()
    {
        char chunk[4096];

        for (;;)
        {
            const auto got = ::read (output, chunk, sizeof (chunk));

            if (got > 0)
                text.append (chunk, (size_t) got);
            else if (! (got < 0 && errno == EINTR))
                break;
        }
    }

    void timerCallback() override
    {
        readOutput();

        // The dialog's windows appear a moment after its program starts.
        if (child > 0)
            giveOwnerToWindowsOf (child, ownerWindow);

        int status = 0;
        const auto ended = ::waitpid (child, &status, WNOHANG);

        if (ended == 0 || (ended < 0 && errno == EINTR))
            return;

        stopTimer();
        child = 0;
        readOutput();

        // A program that failed gives no answer; the dialog is cancelled.
        const bool answered = ended > 0 && WIFEXITED (status) && WEXITSTATUS (status) == 0;
        owner.finish (answered ? FileDialog::parseOutput (program, juce::String::fromUTF8 (text.data(), (int) text.size()), flags)
                               : juce::Array<juce::File>());
    }

    FileDialog& owner;
    const DesktopProgram program;
    const int flags;
    const juce::uint64 ownerWindow;
    pid_t child = 0;
    int output = -1;
    std::string text;
};

//==============================================================================
FileDialog::FileDialog (const juce::String& t, const juce::File& s, const juce::String& p)
    : title (t), patterns (p), start (s)
{
}

FileDialog::~FileDialog() = default;

void FileDialog::launchAsync (int flags, std::function<void (const FileDialog&)> done)
{
    onDone = std::move (done);
    results.clear();

    if (const auto program = desktopProgram(); program.program != Program::none)
    {
        const auto window = ownerWindowId();
        desktop = std::make_unique<Desktop> (*this, program, flags, window);

        if (desktop->start (commandLine (program, title, start, patterns, flags, window)))
            return;

        desktop.reset();
    }

    // The framework's own dialog box, told not to look for the desktop's.
    framework = std::make_unique<juce::FileChooser> (title, start, patterns, false);
    framework->launchAsync (flags, [this] (const juce::FileChooser& chooser)
    {
        finish (chooser.getResults());
    });
}

juce::File FileDialog::getResult() const
{
    return results.isEmpty() ? juce::File() : results.getFirst();
}

void FileDialog::finish (juce::Array<juce::File> chosen)
{
    results = std::move (chosen);

    // Last: the callback may delete this object.
    if (auto done = std::exchange (onDone, nullptr))
        done (*this);
}
