/*
 * Wraps a path or an open handle in a page source and runs StructureCheck over it, so the entry
 * points here share one check; a failed open is returned unchanged.
 */
#include "accessfile/AccessFileCheck.h"

#include "accessfile/StructureCheck.h"

using namespace AccessFormat;

MaybeFailure checkAccessFile(PageSource& source)
{
    return StructureCheck(source).run();
}

MaybeFailure checkAccessFile(const QString& path)
{
    auto opened = PathPageSource::open(path);
    if (const Failure* failure = std::get_if<Failure>(&opened))
        return *failure;
    return checkAccessFile(*std::get<std::unique_ptr<PathPageSource>>(opened));
}

MaybeFailure checkAccessFileHandle(qintptr handle)
{
    HandlePageSource source(handle);
    return checkAccessFile(source);
}
