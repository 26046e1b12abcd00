"""The one way out of the repository's Python tools (scripts/, bench/,
examples/, the simulated gateway's command line): a mistake of the user's
(a value out of range, a file that is not there, a tree not built) ends
the tool with one line on standard error and a non-zero exit; a traceback
is left for a fault of the tool itself.

    import tool_main
    from tool_main import UserError

    def main():
        ap = tool_main.ArgumentParser(...)
        ap.add_argument("--rows", type=tool_main.whole(1), default=1000)
        ...
        if not os.path.isdir(args.build_dir):
            raise UserError("--build-dir %s is not a folder" % args.build_dir)

    if __name__ == "__main__":
        tool_main.run(main, "bench/x.py")

The line reads "PROGRAM: what is wrong[: what to do]". A mistake on the
command line (argparse's) prints the usage on standard output first, so
that standard error still holds the one line.
"""

import argparse
import os
import sys

__all__ = ["UserError", "ArgumentParser", "whole", "whole_list",
           "choice_list", "existing_file", "existing_dir", "existing_file_of",
           "existing_dir_of", "run"]


class UserError(Exception):
    """A mistake of the user's, said in one line; `code` is the exit."""

    def __init__(self, text, code=2):
        super().__init__(text)
        self.code = code


class ArgumentParser(argparse.ArgumentParser):
    """argparse, whose mistakes end through run(): the usage on standard
    output, the one line on standard error."""

    def error(self, message):
        self.print_usage(sys.stdout)
        raise UserError(message)


def whole(least, most=None):
    """An argparse type: a whole number from `least` (to `most`)."""
    def parse(text):
        try:
            n = int(text, 10)
        except ValueError:
            n = None
        if n is None or n < least or (most is not None and n > most):
            span = ("from %d to %d" % (least, most) if most is not None
                    else "%d or more" % least)
            raise argparse.ArgumentTypeError(
                "'%s' is not a whole number %s" % (text, span))
        return n
    parse.__name__ = "whole number"
    return parse


def whole_list(least, most=None):
    """An argparse type: comma-separated whole numbers, each from `least`
    (to `most`), as a list."""
    one = whole(least, most)

    def parse(text):
        return [one(part) for part in text.split(",")]
    parse.__name__ = "list of whole numbers"
    return parse


def choice_list(choices):
    """An argparse type: some of `choices`, comma-separated, as a list."""
    def parse(text):
        got = text.split(",")
        for part in got:
            if part not in choices:
                raise argparse.ArgumentTypeError(
                    "'%s' is not one of %s" % (part, ", ".join(choices)))
        return got
    parse.__name__ = "list of choices"
    return parse


def _path_check(kind):
    def parse(text):
        if not os.path.exists(text):
            raise argparse.ArgumentTypeError("%s is not there" % text)
        if kind == "file" and os.path.isdir(text):
            raise argparse.ArgumentTypeError("%s is a folder, not a file"
                                             % text)
        if kind == "folder" and not os.path.isdir(text):
            raise argparse.ArgumentTypeError("%s is not a folder" % text)
        return text
    parse.__name__ = kind
    return parse


# argparse types: a path that must name a file, or a folder, that is there.
existing_file = _path_check("file")
existing_dir = _path_check("folder")


def existing_file_of(path, what):
    """The same check outside argparse: a UserError that names `what`."""
    try:
        return existing_file(path)
    except argparse.ArgumentTypeError as e:
        raise UserError("%s: %s" % (what, e))


def existing_dir_of(path, what):
    try:
        return existing_dir(path)
    except argparse.ArgumentTypeError as e:
        raise UserError("%s: %s" % (what, e))


def run(main, program=None):
    """Runs main() and exits with what it returns; a UserError ends in its
    one line (and a broken pipe or ^C quietly)."""
    program = program or os.path.basename(sys.argv[0])
    try:
        code = main()
    except UserError as e:
        sys.stdout.flush()
        sys.stderr.write("%s: %s\n" % (program, e))
        sys.exit(e.code)
    except KeyboardInterrupt:
        sys.exit(130)
    except BrokenPipeError:
        # The reader went away (| head): nothing more to say to it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
    sys.exit(code or 0)
