"""The module's public face: every public name documented (what it does and
each of its arguments), and the stub file (kelvo/__init__.pyi) listing
exactly the names and members the module has, with the same parameters."""
import ast
import inspect
import pathlib
import re

import pytest

import kelvo

STUB = ast.parse(pathlib.Path(kelvo.__file__).with_name("__init__.pyi").read_text())
STUB_CLASSES = {node.name: node for node in STUB.body if isinstance(node, ast.ClassDef)}


def public(names):
    return {n for n in names if not n.startswith("_")}


def stub_names():
    names = set()
    for node in STUB.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return public(names)


def stub_functions(cls_name):
    """The functions of a stub class, its stub bases' included, by name."""
    node = STUB_CLASSES[cls_name]
    functions = {}
    for base in node.bases:
        if isinstance(base, ast.Name) and base.id in STUB_CLASSES:
            functions.update(stub_functions(base.id))
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            functions[item.name] = item
    return functions


def stub_members(cls_name):
    members = set(stub_functions(cls_name))
    node = STUB_CLASSES[cls_name]
    for base in node.bases:
        if isinstance(base, ast.Name) and base.id in STUB_CLASSES:
            members |= stub_members(base.id)
    members |= {item.target.id for item in node.body if isinstance(item, ast.AnnAssign)}
    return public(members)


def own_members(cls):
    """Public members, but those of built-in bases (tuple.count, OSError.errno)."""
    inherited = set()
    for base in cls.__mro__[1:]:
        if base.__module__ in ("builtins", "pybind11_builtins"):
            inherited |= set(dir(base))
    return public(set(dir(cls)) - inherited)


PUBLIC = sorted(public(dir(kelvo)) - {"annotations"})
CLASSES = [name for name in PUBLIC if inspect.isclass(getattr(kelvo, name))]


def test_the_stub_lists_exactly_the_modules_public_names():
    assert set(PUBLIC) == stub_names()
    assert set(kelvo.__all__) <= set(PUBLIC)
    # Not in __all__: star imports would hide the built-in classes they extend.
    assert set(PUBLIC) - set(kelvo.__all__) == {
        "FileNotFoundError", "PermissionError", "IsADirectoryError", "NotADirectoryError"}


@pytest.mark.parametrize("name", CLASSES)
def test_the_stub_lists_exactly_each_classs_members(name):
    assert own_members(getattr(kelvo, name)) == stub_members(name)


def documented():
    """(label, object, parameters to mention) of every public callable."""
    for name in PUBLIC:
        obj = getattr(kelvo, name)
        if not callable(obj):
            continue  # KINDS: told in the module's docstring
        yield name, obj
        if not inspect.isclass(obj):
            continue
        for member in sorted(own_members(obj) | {"__init__"}):
            value = inspect.getattr_static(obj, member, None)
            if member == "__init__" and (member not in vars(obj) or
                                         isinstance(value, type(object.__init__))):
                continue  # no constructor of its own
            if isinstance(value, property) or callable(getattr(obj, member)):
                yield f"{name}.{member}", getattr(obj, member) if not isinstance(value, property) else value


def parameters(obj):
    """Its parameters' names but self; None when it has no signature."""
    try:
        return [p for p in inspect.signature(obj).parameters if p != "self"]
    except (TypeError, ValueError):
        return None


@pytest.mark.parametrize("label, obj", list(documented()), ids=lambda x: x if isinstance(x, str) else "")
def test_every_public_name_says_what_it_does_and_what_its_arguments_are(label, obj):
    doc = obj.__doc__ or ""
    assert doc.strip(), f"{label} has no docstring"
    if not inspect.isclass(obj) and not isinstance(obj, property):
        for p in parameters(obj) or []:
            assert re.search(rf"\b{p}\b", doc), f"{label}'s docstring does not mention {p}"


def stub_parameters(function):
    args = function.args
    names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
    return [n for n in names if n != "self"]


@pytest.mark.parametrize("name", [n for n in PUBLIC if n in STUB_CLASSES] + ["open"])
def test_the_stubs_parameters_are_the_modules(name):
    if name == "open":
        functions = {"open": next(n for n in STUB.body if isinstance(n, ast.FunctionDef) and n.name == "open")}
        owner = kelvo
    else:
        functions, owner = stub_functions(name), getattr(kelvo, name)
    for member, function in functions.items():
        if any(isinstance(d, ast.Name) and d.id == "property" for d in function.decorator_list):
            continue
        if member.startswith("__") and member != "__init__":
            continue
        actual = parameters(getattr(owner, member))
        if actual is not None:
            assert stub_parameters(function) == actual, f"{name}.{member}"
