/// <reference types="vite/client" />
declare const __VELMOR_WEB_BUILD__: boolean;
declare const __VELMOR_DEFAULT_API_URL__: string;
