# The compiled half of the module; midi0/__init__.py is its only caller.
from typing import List, Optional, Tuple, Union

version: str

def convert(data: object, max: bool, settings: Optional[object], keep: Optional[str], threads: int,
            repair: bool, name: bytes) -> Union[str, Tuple[bytes, int, int, int, List[str]]]: ...
