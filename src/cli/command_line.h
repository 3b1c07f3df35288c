#pragma once

#include <QString>
#include <QStringList>

namespace vantrel::cli {

// One typed line taken apart: the command word, the raw rest (for the commands that take free
// text, such as `clip` and `set name`) and the rest split into words.
struct CommandLine
{
    QString name;
    QString rest;
    QStringList args;
};

// Words split at blanks; "double quotes" keep blanks inside a word, a backslash keeps the
// next character as it is.
QStringList splitWords(const QString &text);

CommandLine parseCommandLine(const QString &line);

// Takes `flag` (such as "--allow-plain") out of a command's words when it is the first or the
// last of them, and out of its raw rest alike; true when it was there.
bool takeFlag(CommandLine &call, const QString &flag);

} // namespace vantrel::cli
